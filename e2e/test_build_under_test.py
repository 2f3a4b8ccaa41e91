"""Each run of the suite tests the build it names: the shipped 32-bit program really runs as
a 32-bit process under the emulated Wine, so that a fallback to the 64-bit build (or to a
64-bit Wine that happened to start the file) cannot pass unseen."""
import struct
from pathlib import Path

from harness.waiting import wait_for

TITLE = "Ваша игра крашнулась!"
PE_MACHINES = {0x014C: "i386", 0x8664: "x86-64"}


def pe_machine(path: Path) -> str:
    data = path.read_bytes()
    [header] = struct.unpack_from("<I", data, 0x3C)
    assert data[header : header + 4] == b"PE\0\0", f"{path} is not a PE image"
    [machine] = struct.unpack_from("<H", data, header + 4)
    return PE_MACHINES.get(machine, hex(machine))


def unix_process_running(prefix, program: str) -> int | None:
    """The Unix process of this prefix's Wine that runs the Windows program `program`: the
    first Windows file on its command line is the program (the launcher, which names the
    program later on its own command line, is another process)."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes().split(b"\0")
            argv = (entry / "cmdline").read_bytes().decode("utf-8", "replace").split("\0")
        except OSError:
            continue
        if f"WINEPREFIX={prefix.path}".encode() not in environ:
            continue
        windows_files = [arg for arg in argv if arg.lower().endswith(".exe")]
        if windows_files and windows_files[0].lower().replace("\\", "/").split("/")[-1] == program:
            return int(entry.name)
    return None


def elf_header(path: Path) -> tuple[int, int]:
    """(class, machine) of an ELF file: class 1 is 32-bit, 2 is 64-bit."""
    with open(path, "rb") as image:
        header = image.read(20)
    assert header[:4] == b"\x7fELF", f"{path} is not an ELF file"
    return header[4], struct.unpack_from("<H", header, 18)[0]


def unix_code_of(pid: int) -> str:
    """What code the Unix process runs: an emulated process is qemu, and the guest it
    emulates is the file named after qemu on its command line."""
    exe = Path(f"/proc/{pid}/exe").resolve()
    if exe.name.startswith("qemu-"):
        argv = Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")
        guest = next(Path(arg) for arg in argv[1:] if arg and Path(arg).resolve() != exe)
        return {(1, 3): "i386, emulated"}.get(elf_header(guest), f"{elf_header(guest)}, emulated")
    return {(2, 62): "x86-64"}.get(elf_header(exe), str(elf_header(exe)))


def test_the_process_under_test_is_the_builds_own(runner, build, reporter, prefix, display):
    assert pe_machine(build / "crashreporter.exe") == runner.machine
    assert pe_machine(build / "launcher.exe") == runner.machine

    reporter.start()
    display.wait_window(TITLE)
    pid = wait_for(
        lambda: unix_process_running(prefix, "crashreporter.exe"), 30, "the program's Unix process"
    )
    expected = {"i386": "i386, emulated", "x86-64": "x86-64"}[runner.machine]
    assert unix_code_of(pid) == expected
