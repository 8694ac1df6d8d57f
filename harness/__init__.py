"""What the tests, the benchmark and the programs in checks/ share, so that neither the tests nor
the benchmark imports the other: the host-module builder (host_modules), the zero-cost host
(zero_cost_host), the plain-Python peer (peer_daemon.py, loaded by loading as runtime_common's
sibling, never imported from here), the path set-up (paths), the service fault table
(service_faults) and its /proc reader (proc_status).

A script run directly puts the repository first on sys.path, the one line

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

then imports harness.paths and calls set_up().
"""
