"""Reads the SASS of the real build's kernels (cuobjdump extracts each cubin, nvdisasm disassembles it) and
derives what ptxas reports do not show: local-memory and call instructions, flush-to-zero forms, the TMA copies
and transaction bytes of the streaming round, where the input is read from global memory and the widths of the
output stores."""
import dataclasses
import functools
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

# The kernels' first parameter is the argument record, copied into the parameter constant bank at this offset.
PARAMETER_BANK_START = 0x380
# Offsets of pointer fields of the argument record (its field order is part of the kernel interface).
ARGS_FIELD_OFFSETS = {"input": 16, "output_value": 24, "output_index": 32}
UINT32_DIVISION_MAGIC = 0xFFFFFFE  # the reciprocal is lowered by 2 ulps before F2I in the compiler's division

LOCAL_MEMORY_OPCODES = {"LDL", "STL", "ATOML", "CCTLL"}
# Opcodes whose first operand is not a register they write: stores, copies, barriers and control flow.
NO_DESTINATION_OPCODES = {"ST", "STG", "STS", "STL", "STAS", "RED", "REDG", "REDAS", "UTMALDG", "UTMASTG", "UTMAPF",
                          "UBLKCP", "SYNCS", "BAR", "BRA", "EXIT", "CALL", "RET", "BSSY", "BSYNC", "WARPSYNC", "NOP",
                          "BPT"}
# Bytes an access moves by its size modifier (32 bits without one).
ACCESS_BYTES = {"U8": 1, "S8": 1, "U16": 2, "S16": 2, "64": 8, "128": 16, "256": 32}

INSTRUCTION = re.compile(r"^\s*/\*(?P<address>[0-9a-f]+)\*/\s+(?:@(?P<predicate>!?U?P\w+)\s+)?(?P<opcode>[A-Z][\w.]*)"
                         r"\s*(?P<operands>.*?)\s*;")
LABEL = re.compile(r"^\s*(?P<label>\.L_x_\d+):")
FUNCTION = re.compile(r"^\s*\.text\.(?P<name>[^:]+):")
BRANCH_TARGET = re.compile(r"`\((?P<label>\.L_x_\d+)\)")
# A relative call names its callee, prefixed with the kernel it was made local to: `($kernel$callee)`.
CALL_TARGET = re.compile(r"`\((?:\$[^$)]*\$)?(?P<callee>[^)]+)\)")
REGISTER = re.compile(r"\b(?P<kind>U?R)(?P<number>\d+)(?P<wide>\.64)?\b")
CONSTANT = re.compile(r"c\[0x0\]\[(?P<offset>0x[0-9a-f]+)\]")
CONSTANT_BANK_4 = re.compile(r"c\[0x4\]\[(?P<index>[^\]]+)\]")
IMMEDIATE = re.compile(r"^-?0x[0-9a-f]+$|^-?\d+$")


@dataclasses.dataclass
class Instruction:
    address: int
    predicate: str | None
    opcode: str
    operands: list
    base: str = dataclasses.field(init=False)
    modifiers: list = dataclasses.field(init=False)
    writes: frozenset = dataclasses.field(init=False)

    def __post_init__(self):
        self.base, *self.modifiers = self.opcode.split(".")
        self.writes = frozenset(self.destinations())

    def text(self):
        predicate = f"@{self.predicate} " if self.predicate else ""
        return f"{predicate}{self.opcode} {', '.join(self.operands)}"

    def destinations(self):
        """Registers this instruction writes (none for stores, branches and barrier operations)."""
        if self.base in NO_DESTINATION_OPCODES or not self.operands:
            return set()
        match = REGISTER.fullmatch(self.operands[0].lstrip("-"))
        if not match:
            return set()
        width = max([ACCESS_BYTES.get(m, 4) // 4 for m in self.modifiers] + [1])
        if "WIDE" in self.modifiers or match["wide"]:
            width = max(width, 2)
        number = int(match["number"])
        return {f"{match['kind']}{number + i}" for i in range(width)}

    def sources(self):
        """Registers this instruction reads."""
        operands = self.operands if self.base in NO_DESTINATION_OPCODES else self.operands[1:]
        return set().union(*(registers_in(operand) for operand in operands))


def registers_in(operand):
    """Registers an operand names, a 64-bit operand counting as its two halves; not the zero registers."""
    registers = set()
    for match in REGISTER.finditer(operand):
        number = int(match["number"])
        registers.update(f"{match['kind']}{number + half}" for half in range(2 if match["wide"] else 1))
    return registers - {"RZ", "URZ"}


@dataclasses.dataclass
class Function:
    name: str
    instructions: list
    labels: dict  # label -> index of the instruction it names

    @functools.cached_property
    def flow(self):
        return ControlFlow.of(self)

    def definitions_reaching(self, index, register):
        """Indices of the instructions whose write of `register` may reach instruction `index`, along the control
        flow (a predicated write lets earlier ones reach too)."""
        flow = self.flow
        found = set()
        pending = [(flow.blocks[flow.block_of[index]][0], index)]
        visited = set()
        while pending:
            first, end = pending.pop()
            for earlier in range(end - 1, first - 1, -1):
                instruction = self.instructions[earlier]
                if register in instruction.writes:
                    found.add(earlier)
                    if not instruction.predicate:
                        break
            else:
                for predecessor in flow.predecessors[flow.block_of[first]]:
                    if predecessor not in visited:
                        visited.add(predecessor)
                        block_first, block_last = flow.blocks[predecessor]
                        pending.append((block_first, block_last + 1))
        return found

    def definition_before(self, index, register):
        """The single write of `register` that reaches instruction `index`, or None when there is not exactly one."""
        definitions = self.definitions_reaching(index, register)
        return definitions.pop() if len(definitions) == 1 else None

    def parameter_offsets_behind(self, index, registers, depth=24):
        """Offsets of the parameter bank that the value of `registers` at `index` is computed from."""
        offsets = set()
        pending = [(index, register, depth) for register in registers]
        seen = set()
        while pending:
            at, register, left = pending.pop()
            if (at, register) in seen or left == 0:
                continue
            seen.add((at, register))
            for definition in self.definitions_reaching(at, register):
                instruction = self.instructions[definition]
                for operand in instruction.operands[1:]:
                    offsets.update(int(match["offset"], 16) for match in CONSTANT.finditer(operand))
                pending.extend((definition, source, left - 1) for source in instruction.sources())
        return offsets

    def constant_value_of(self, index, operand):
        """The immediate an operand holds at `index`, following moves of immediates; None when not constant."""
        for _ in range(8):
            if IMMEDIATE.match(operand):
                return int(operand, 0)
            definition = self.definition_before(index, operand)
            if definition is None:
                return None
            instruction = self.instructions[definition]
            if instruction.base == "MOV" or instruction.base == "UMOV":
                index, operand = definition, instruction.operands[1]
            elif instruction.opcode in ("IMAD.MOV.U32", "IMAD.MOV", "IMAD.U32") and \
                    instruction.operands[1:3] == ["RZ", "RZ"]:
                index, operand = definition, instruction.operands[3]
            else:
                return None
        return None


def parse_disassembly(text):
    """Functions of an nvdisasm listing, by mangled name."""
    functions = {}
    current = None
    pending_labels = []
    for line in text.splitlines():
        if match := FUNCTION.match(line):
            current = Function(match["name"], [], {})
            functions[current.name] = current
        elif current is None:
            continue
        elif match := LABEL.match(line):
            pending_labels.append(match["label"])
        elif match := INSTRUCTION.match(line):
            for label in pending_labels:
                current.labels[label] = len(current.instructions)
            pending_labels = []
            operands = [operand.strip().replace(".reuse", "") for operand in match["operands"].split(",")
                        if operand.strip()]
            current.instructions.append(
                Instruction(int(match["address"], 16), match["predicate"], match["opcode"], operands))
    return functions


# ---- control flow ------------------------------------------------------------------------------------------


@dataclasses.dataclass
class ControlFlow:
    """Basic blocks as [first, last] instruction index ranges, their successors, dominators and natural loops."""
    blocks: list
    successors: list
    block_of: list
    predecessors: list

    @classmethod
    def of(cls, function):
        instructions = function.instructions
        leaders = {0} | set(function.labels.values())
        for index, instruction in enumerate(instructions):
            if ends_block(instruction):
                leaders.add(index + 1)
        starts = sorted(leader for leader in leaders if leader < len(instructions))
        blocks = [(start, end - 1) for start, end in zip(starts, starts[1:] + [len(instructions)])]
        block_of = [0] * len(instructions)
        for number, (first, last) in enumerate(blocks):
            for index in range(first, last + 1):
                block_of[index] = number
        successors = []
        for number, (first, last) in enumerate(blocks):
            last_instruction = instructions[last]
            targets = set()
            target = branch_target(last_instruction)
            if target is not None:
                targets.add(block_of[function.labels[target]])
            if falls_through(last_instruction) and number + 1 < len(blocks):
                targets.add(number + 1)
            successors.append(sorted(targets))
        predecessors = [[] for _ in blocks]
        for block, targets in enumerate(successors):
            for target in targets:
                predecessors[target].append(block)
        return cls(blocks, successors, block_of, predecessors)

    def reachable_from(self, block):
        seen = {block}
        pending = [block]
        while pending:
            for successor in self.successors[pending.pop()]:
                if successor not in seen:
                    seen.add(successor)
                    pending.append(successor)
        return seen

    def dominators(self):
        """For each block, the blocks every path from the entry to it passes through (none when unreachable)."""
        reachable = self.reachable_from(0)
        dominators = [frozenset(reachable) if block in reachable else frozenset() for block in range(len(self.blocks))]
        dominators[0] = frozenset({0})
        changed = True
        while changed:
            changed = False
            for block in sorted(reachable - {0}):
                incoming = [dominators[p] for p in self.predecessors[block] if p in reachable]
                new = frozenset.intersection(*incoming) | {block}
                if new != dominators[block]:
                    dominators[block] = new
                    changed = True
        return dominators

    def natural_loops(self):
        """(header block, set of blocks) of every loop, from the back edges of the dominator tree."""
        dominators = self.dominators()
        predecessors = self.predecessors
        loops = []
        for block, successors in enumerate(self.successors):
            for header in successors:
                if header in dominators[block]:
                    body = {header, block}
                    pending = [block] if block != header else []
                    while pending:
                        for predecessor in predecessors[pending.pop()]:
                            if predecessor not in body:
                                body.add(predecessor)
                                pending.append(predecessor)
                    loops.append((header, body))
        return loops


def branch_target(instruction):
    if instruction.base != "BRA":
        return None
    match = BRANCH_TARGET.search(" ".join(instruction.operands))
    return match["label"] if match else None


def is_conditional(instruction):
    return instruction.predicate is not None or (instruction.base == "BRA" and len(instruction.operands) > 1)


def ends_block(instruction):
    return instruction.base in ("BRA", "BRX", "JMX", "EXIT", "RET")


def falls_through(instruction):
    return not ends_block(instruction) or is_conditional(instruction)


# ---- facts of one kernel ---------------------------------------------------------------------------------------


def store_width(instruction):
    widths = [ACCESS_BYTES[m] for m in instruction.modifiers if m in ACCESS_BYTES]
    return widths[-1] if widths else 4


def is_mbarrier_init(instruction):
    return instruction.opcode == "SYNCS.EXCH.64"


def is_barrier_wait(instruction):
    return instruction.opcode.startswith("SYNCS.PHASECHK")


def is_integer_division_reciprocal(function, index):
    """F2I.FTZ.U32.TRUNC of (MUFU.RCP of I2F.RP) + 0xFFFFFFE: the compiler's 32-bit integer division."""
    instruction = function.instructions[index]
    if not instruction.opcode.startswith("F2I.FTZ.U32.TRUNC"):
        return False
    adjusted = function.definition_before(index, instruction.operands[1])
    if adjusted is None:
        return False
    add = function.instructions[adjusted]
    immediates = [operand for operand in add.operands[1:] if IMMEDIATE.match(operand)]
    if add.base not in ("VIADD", "IADD3") or [int(value, 0) for value in immediates] != [UINT32_DIVISION_MAGIC]:
        return False
    added = [operand for operand in add.operands[1:] if REGISTER.fullmatch(operand) and operand not in ("RZ",)]
    if len(added) != 1 or (reciprocal := function.definition_before(adjusted, added[0])) is None:
        return False
    rcp = function.instructions[reciprocal]
    if rcp.opcode != "MUFU.RCP" or (converted := function.definition_before(reciprocal, rcp.operands[1])) is None:
        return False
    conversion = function.instructions[converted]
    return conversion.base == "I2F" and "RP" in conversion.modifiers


def call_targets(function, index, constant_bank_4_symbols):
    """Symbols a call may reach: a relative call's callee; for a CALL.ABS through a register, the relocation of
    the constant-bank-4 slot it loads."""
    instruction = function.instructions[index]
    if instruction.opcode.startswith("CALL.REL"):
        match = CALL_TARGET.search(" ".join(instruction.operands))
        return {match["callee"] if match else "?"}
    loaded = function.definition_before(index, instruction.operands[0])
    if loaded is None:
        return {"?"}
    load = function.instructions[loaded]
    match = CONSTANT_BANK_4.search(" ".join(load.operands[1:]))
    if load.base != "LDC" or not match:
        return {"?"}
    slot = function.constant_value_of(loaded, match["index"])
    return {constant_bank_4_symbols.get(slot, "?")}


def analyse(function, constant_bank_4_symbols):
    """Everything the check needs about one kernel, in plain numbers and lists."""
    instructions = function.instructions
    flow = function.flow
    facts = {"instructions": len(instructions)}
    facts["local_memory"] = [i.text() for i in instructions if i.base in LOCAL_MEMORY_OPCODES]
    facts["calls"] = sorted({symbol for index, i in enumerate(instructions) if i.base == "CALL"
                             for symbol in call_targets(function, index, constant_bank_4_symbols)})
    flush_to_zero = [index for index, i in enumerate(instructions) if "FTZ" in i.modifiers]
    divisions = {index for index in flush_to_zero if is_integer_division_reciprocal(function, index)}
    facts["flush_to_zero"] = [instructions[index].text() for index in flush_to_zero if index not in divisions]
    facts["integer_division_reciprocals"] = len(divisions)

    # The selection path: everything reachable once the barriers are initialised (the trivial path returns first).
    inits = [index for index, i in enumerate(instructions) if is_mbarrier_init(i)]
    facts["selection_path_found"] = bool(inits)
    selection_blocks = flow.reachable_from(flow.block_of[inits[0]]) if inits else set()
    in_selection = [flow.block_of[index] in selection_blocks for index in range(len(instructions))]

    def field_of(index, operand):
        offsets = function.parameter_offsets_behind(index, registers_in(operand))
        return sorted(name for name, offset in ARGS_FIELD_OFFSETS.items() if PARAMETER_BANK_START + offset in offsets)

    facts["input_loads_in_selection"] = [
        i.text() for index, i in enumerate(instructions)
        if i.base == "LDG" and in_selection[index] and "input" in field_of(index, i.operands[1])]
    facts["input_loads_in_trivial_path"] = sum(
        1 for index, i in enumerate(instructions)
        if i.base == "LDG" and not in_selection[index] and "input" in field_of(index, i.operands[1]))
    stores = {"output_index": set(), "output_value": set(), "other": set()}
    for index, i in enumerate(instructions):
        if i.base == "STG" and in_selection[index]:
            fields = field_of(index, i.operands[0]) or ["other"]
            for field in fields:
                stores[field].add(store_width(i))
    facts["store_widths"] = {field: sorted(widths) for field, widths in stores.items()}
    facts.update(streaming_round(function, flow))
    return facts


def streaming_round(function, flow):
    """The innermost loop that waits on a barrier and issues TMA copies with one arming arrival: its size, its
    copies and the bytes it arms."""
    instructions = function.instructions
    candidates = []
    for header, body in flow.natural_loops():
        indices = [index for block in body for index in range(flow.blocks[block][0], flow.blocks[block][1] + 1)]
        copies = [index for index in indices if instructions[index].base == "UTMALDG"]
        arrivals = [index for index in indices if instructions[index].opcode.startswith("SYNCS.ARRIVE.TRANS64")]
        waits = [index for index in indices if is_barrier_wait(instructions[index])]
        if copies and arrivals and waits:
            candidates.append((len(indices), copies, arrivals))
    if not candidates:
        return {"round_instructions": None, "round_copies": None, "round_bytes": None}
    size, copies, arrivals = min(candidates, key=lambda candidate: candidate[0])
    armed = [function.constant_value_of(index, instructions[index].operands[2]) for index in arrivals]
    return {"round_instructions": size, "round_copies": len(copies), "round_bytes": armed}


# ---- objects ---------------------------------------------------------------------------------------------------


def tool(name):
    """A CUDA binary tool: from the pinned Python wheels first, then the toolkit."""
    for directory in [pathlib.Path(p) / "nvidia" / "cu13" / "bin" for p in sys.path if p.endswith("site-packages")]:
        if (directory / name).exists():
            return str(directory / name)
    found = shutil.which(name)
    if found is None:
        raise FileNotFoundError(f"{name} not found (pinned in scripts/requirements.txt)")
    return found


def constant_bank_4_relocations(cubin):
    """Constant-bank-4 slot offset -> symbol, from the cubin's relocations (the slots of called functions)."""
    text = subprocess.run(["readelf", "-rW", str(cubin)], capture_output=True, text=True, check=True).stdout
    symbols = {}
    in_section = False
    for line in text.splitlines():
        if line.startswith("Relocation section"):
            in_section = "'.rela.nv.constant4'" in line
        elif in_section and (fields := line.split()) and re.fullmatch(r"[0-9a-f]{16}", fields[0]):
            symbols[int(fields[0], 16)] = fields[-3]
    return symbols


def cubins_of(object_file, directory):
    """(architecture, path) of every cubin embedded in an object file."""
    subprocess.run([tool("cuobjdump"), "-xelf", "all", str(object_file.resolve())], cwd=directory, check=True,
                   capture_output=True)
    found = []
    for cubin in sorted(pathlib.Path(directory).glob("*.cubin")):
        match = re.search(r"\.(sm_\w+)\.cubin$", cubin.name)
        found.append((match[1] if match else "?", cubin))
    return found


def analyse_object(object_file):
    """{(mangled kernel name, architecture): facts} of one object file."""
    results = {}
    with tempfile.TemporaryDirectory() as directory:
        for arch, cubin in cubins_of(object_file, directory):
            listing = subprocess.run([tool("nvdisasm"), "-c", "-gi", str(cubin)], capture_output=True, text=True,
                                     check=True).stdout
            relocations = constant_bank_4_relocations(cubin)
            for name, function in parse_disassembly(listing).items():
                results[(name, arch)] = analyse(function, relocations)
    return results
