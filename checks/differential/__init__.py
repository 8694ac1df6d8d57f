"""Differential fuzzer: the compiled daemon module against its plain-Python peer.

A trial is a scenario: a few options and a script of operations. Each operation either shapes
the host world (settings of any type, GPS results of any shape, route payloads, the clock,
results and failures of any host call, hostile objects whose every use is logged, module
globals and daemon attributes rebound or deleted, objects the daemon holds mutated in place)
or calls into the daemon. The scenario is built afresh for each implementation, on a fresh
recording host with the module loaded afresh, and the two runs must leave the same record:
every host interaction in order, every result and exception (type, arguments, message, notes,
the types of its cause and context), and the daemon's attributes after each call, all compared
exactly (types exactly, floats by their bits, identity of the objects the scenario made).

A divergence is shrunk to a small scenario and printed readably.

The modules: model (the world a scenario runs in, and the normal form compared), generator (the
scenarios), runner (running, comparing, the trials and the command line), shrinker, report
(printing). The command is checks/fuzz_differential.py.

Long run, a million trials in four worker processes (build first; TARROWIND_BUILD_DIR picks
another build tree than build/)::

    python3.12 checks/fuzz_differential.py --trials 250000 --seeds 1-4 --jobs 4

``--trials`` is per seed; ``--against peer`` runs the peer against itself; ``--replay SEED:N``
prints one trial, its outcome and, when it diverges, the shrunk scenario. A worker that dies
(a crash of the module) is reported with the trial it was running, and the rest of its share
goes on in a new worker.

Not generated, as they are known faults of the module handled elsewhere: code that walks the
collector's objects (``gc.get_objects``) during a call, a method replaced by one that recurses
into ``step``, and deleting attributes of the module's functions. Built-ins (``round``,
``float``, ``len``) are not rebound: the daemon uses the interpreter's own, not names.
"""
