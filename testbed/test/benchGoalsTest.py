#!/usr/bin/env python3
# scripts/bench-goals against results written here: a goal that ran and is
# not met fails the run, a goal whose benchmark was not selected (a filter,
# --benchmark_list_tests) is shown as not run, and only a goal line that
# matches no benchmark of its program fails for its absence.
import json, os, subprocess, sys, tempfile

script = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'bench-goals')
names = ['BM_Fast/iterations:1', 'BM_Slow/iterations:1', 'BM_Other']
goals = '''
prog  BM_Fast/iterations:1  speed_ratio  >= 2
prog  BM_Slow/iterations:1  speed_ratio  >= 2
'''

def run(ran, values, listed=True, extra_goal='', args=()):
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, 'status'), 'w') as f:
            f.write('prog 0\n')
        if ran is not None:
            runs = [dict({'name': n, 'run_name': n, 'run_type': 'iteration'}, **values.get(n, {})) for n in ran]
            with open(os.path.join(d, 'prog.json'), 'w') as f:
                json.dump({'benchmarks': runs}, f)
        if listed:
            with open(os.path.join(d, 'prog.list'), 'w') as f:
                f.write('\n'.join(names) + '\n')
        with open(os.path.join(d, 'goals'), 'w') as f:
            f.write(goals + extra_goal)
        p = subprocess.run([sys.executable, script] + list(args) + [d, os.path.join(d, 'goals')],
                           stdout=subprocess.PIPE, universal_newlines=True)
        return p.returncode, p.stdout

fast = {'speed_ratio': 3.0}
slow = {'speed_ratio': 1.0}
cases = [
    # name, ran, values, listed, extra goal, args, status, texts expected
    ('all met', names[:2], {names[0]: fast, names[1]: fast}, True, '', (), 0, ['met', '0 failure(s)']),
    ('one not met', names[:2], {names[0]: fast, names[1]: slow}, True, '', (), 1, ['NOT MET', '1 failure(s)']),
    ('one filtered out', names[:1], {names[0]: fast}, True, '', (), 0, ['not run', '0 failure(s)']),
    ('only listed', None, {}, True, '', (), 0, ['not run', '0 failure(s)']),
    ('a goal naming nothing', names[:2], {names[0]: fast, names[1]: fast}, True,
     'prog BM_Gone speed_ratio >= 1\n', (), 1, ['FAILED: matches no benchmark', '1 failure(s)']),
    ('a goal naming nothing, filtered', names[:1], {names[0]: fast}, True,
     'prog BM_Gone speed_ratio >= 1\n', ('--filtered',), 1, ['FAILED: matches no benchmark']),
    ('no list, not run', names[:1], {names[0]: fast}, False, '', (), 1, ['FAILED: matches no run']),
    ('no list, filtered', names[:1], {names[0]: fast}, False, '', ('--filtered',), 0, ['not run (filtered)']),
]
failed = 0
for name, ran, values, listed, extra, args, status, texts in cases:
    rc, out = run(ran, values, listed, extra, args)
    missing = [t for t in texts if t not in out]
    if rc != status or missing:
        failed += 1
        print('FAIL %s: status %d (want %d), missing %s\n%s' % (name, rc, status, missing, out))
    else:
        print('ok   %s' % name)
sys.exit(1 if failed else 0)
