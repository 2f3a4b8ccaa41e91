"""The "rts" part lists the Visual C++ runtime packages that Windows Installer reports as
installed. The packages here are small .msi files that carry the runtimes' product codes,
installed for real into the test's Wine prefix with msiexec."""
import pytest

from harness.wine import build_msi

# Rows of the program's runtime table, by their row number in it.
ROWS = {
    1: ("{A49F249F-0C91-497F-86DF-B2585E8E76B7}", "MSVC++ 8.0 (2005)", 1400, "x86", ""),
    64: (
        "{7d9c81d7-a921-4503-8518-38fc0c94b692}",
        "MSVC++ 14.1 (2017)",
        1910,
        "x86",
        "14.10.24629.0-rc1",
    ),
    96: (
        "{e2ee15e2-a480-4bc5-bfb7-e9803d1d9823}",
        "MSVC++ 14.1 (2017)",
        1910,
        "x64",
        "14.12.25810",
    ),
    97: (
        "{56e11d69-7cc9-40a5-a4f9-8f6190c4d84d}",
        "MSVC++ 14.1 (2017)",
        1910,
        "x86",
        "14.12.25810",
    ),
    102: (
        "{03EBF679-E886-38AD-8E70-28658449F7F9}",
        "MSVC++ 14.1 (2017)",
        1910,
        "x64",
        "14.14.26429 - Minimum Runtime",
    ),
}


def rts_text(rows: list[int]) -> bytes:
    elements = ",".join(
        '{"arch":"%s","guid":"%s","mscver":%d,"name":"%s","revision":"%s"}'
        % (ROWS[row][3], ROWS[row][0], ROWS[row][2], ROWS[row][1], ROWS[row][4])
        for row in sorted(rows)
    )
    return ('{"dotnet":[],"vc":[%s]}' % elements).encode()


INSTALLED = {
    "none": [],
    # Installed out of table order. Row 1 has an empty revision; 64, 96 and 97 have
    # lower-case product codes, asked for and reported as the table writes them (the
    # packages are built with them in upper case); 96 and 97 are the rows where x64
    # comes before x86; 102 is a 14.14 package, whose number is still 1910.
    "five rows": [97, 102, 1, 96, 64],
}


@pytest.mark.parametrize("rows", INSTALLED.values(), ids=INSTALLED.keys())
def test_rts_lists_exactly_the_installed_runtimes_in_table_order(
    prefix, reporter, server, msi_cache, rows
):
    prefix.disable_direct3d()
    for row in rows:
        prefix.install_msi(build_msi(ROWS[row][0], msi_cache))

    reporter.start()
    assert reporter.wait(120) == 0

    [request] = server.wait_requests(1)
    assert request.part("rts").data == rts_text(rows)
