"""The runnable checks beside the suites: the differential fuzzer (the package differential, run
as fuzz_differential.py), the fuzzer of process-wide worlds (fuzz_worlds.py), the leak loop run
under valgrind (leak_loop.py) and the soak run (soak_drive.py). Each suite of tests/ that runs
one of them briefly imports it from here; the long runs are the reliability scripts'.
"""
