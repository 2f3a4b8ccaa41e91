"""The feedback server's benchmarks. Each runs as a module from server/, where the feedback
package, the report generator (tools) and the tests' helpers (tests) are found too:

    cd server && /usr/bin/python3 -m bench.bench_server [--quick]     (or scripts/bench-server)
    cd server && /usr/bin/python3 -m bench.bench_multipart
    cd server && /usr/bin/python3 -m bench.bench_signature [--quick]
    cd server && /usr/bin/python3 -m bench.bench_viewer [--quick]
"""
