"""The program runs only when the game starts it with the exact launch phrase."""
import pytest

from harness.program import LAUNCH_PHRASE, REGISTRY_KEY

WRONG_COMMAND_LINES = {
    "nothing after the name": "crashreporter.exe",
    "empty line": "",
    "trailing blank": f"crashreporter.exe {LAUNCH_PHRASE} ",
    "double quotes": f'crashreporter.exe "{LAUNCH_PHRASE}"',
    "one letter in another case": "crashreporter.exe " + LAUNCH_PHRASE.replace("game", "Game"),
    "last character missing": f"crashreporter.exe {LAUNCH_PHRASE[:-1]}",
}


@pytest.mark.parametrize(
    "command_line", WRONG_COMMAND_LINES.values(), ids=WRONG_COMMAND_LINES.keys()
)
def test_any_other_command_line_ends_silently(reporter, prefix, server, display, command_line):
    reporter.start(command_line)
    assert reporter.wait(60) == 0
    assert not prefix.reg_key_exists(REGISTRY_KEY), "the registry was touched"
    assert server.requests == []
    assert display.find_windows("Ваша игра крашнулась!") == []


@pytest.mark.parametrize("separator", ["  ", "\t", " \t  \t"], ids=["blanks", "tab", "mixed"])
def test_blanks_after_the_program_name_do_not_count(reporter, prefix, server, separator):
    # Without a render device the program sends at once and ends: proof that it got past
    # the launch check without needing a window.
    prefix.disable_direct3d()
    reporter.start(f'"crashreporter.exe"{separator}{LAUNCH_PHRASE}')
    assert reporter.wait(120) == 0
    assert len(server.requests) == 1
