"""The translation units in the tree are exactly the configuration table's: 40 + 8 + 30 named by their tags."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_instantiation_units_match_the_configuration_table():
    result = subprocess.run([sys.executable, str(ROOT / "scripts" / "generate_instantiations.py"), "--check"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_each_family_has_its_configurations():
    counts = {family: len(list((ROOT / "cuda_kernels" / family / "instantiations").glob("*.cu")))
              for family in ("v3", "v3_cluster", "v3_fp32")}
    assert counts == {"v3": 40, "v3_cluster": 8, "v3_fp32": 30}


def test_unit_names_carry_the_configuration_tags():
    names = {unit.name for unit in ROOT.glob("cuda_kernels/*/instantiations/*.cu")}
    assert "value_bf16_outidx_i32_sv0_si0_rv0_maxtopk_1024_numthreads_256_occupancy_2_b_4096_b2_4096_tma_3.cu" in names
    assert ("value_bf16_outidx_i64_sv0_si1_rv1_maxtopk_1024_numthreads_256_occupancy_1_b_4096_b2_4096_tma_16"
            "_cluster_16.cu") in names
    assert "value_fp32_outidx_i64_sv1_si0_rv1_maxtopk_4096_numthreads_256_occupancy_1_b_4096_b2_4096_tma_3.cu" in names
    unit = ROOT / "cuda_kernels/v3_fp32/instantiations" / \
        "value_fp32_outidx_i64_sv1_si0_rv1_maxtopk_4096_numthreads_256_occupancy_1_b_4096_b2_4096_tma_3.cu"
    assert '#include "../topk_select.cu"' in unit.read_text()
    assert "TopkSelectConfig<float, long, true, false, true, 4096, 256, 1, 4096, 4096, 3, 512, 1>" in unit.read_text()
