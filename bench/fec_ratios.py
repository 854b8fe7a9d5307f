#!/usr/bin/env python3
# Per-shape ratios of fec_bench JSON output: the minimum over all repetitions
# of the AVX2 build against the minimum of ISA-L, for encode and recovery.
# Usage: fec_ratios.py fec.json
import json, sys, re, collections
d = json.load(open(sys.argv[1]))
mins = collections.defaultdict(lambda: float('inf'))
for b in d['benchmarks']:
    if b.get('run_type') != 'iteration': continue
    mins[b['run_name']] = min(mins[b['run_name']], b['real_time'])
rows = []
for name, t in mins.items():
    m = re.match(r'(encode|decode)/avx2(/.*)', name)
    if not m: continue
    kind, shape = m.groups()
    isal = mins.get(f'{kind}/isal{shape}')
    ready = mins.get(f'{kind}/isal_tables_ready{shape}')
    rows.append((kind, shape, t, isal, ready))
rows.sort(key=lambda r: (r[0], [int(x) if x.isdigit() else x for x in re.split(r'(\d+)', r[1])]))
for kind, shape, t, isal, ready in rows:
    s = f'{kind:6} {shape:32} avx2 {t/1000:9.2f} us  isal {isal/1000:10.2f} us  ratio {t/isal:.3f}'
    if ready: s += f'  tables_ready {ready/1000:9.2f} us  ratio {t/ready:.3f}'
    print(s)
for kind in ('encode', 'decode'):
    r = [x[2]/x[3] for x in rows if x[0] == kind]
    if r: print(kind, 'vs isal: worst %.3f median %.3f best %.3f' % (max(r), sorted(r)[len(r)//2], min(r)))
    r = [x[2]/x[4] for x in rows if x[0] == kind and x[4]]
    if r: print(kind, 'vs isal_tables_ready: worst %.3f median %.3f best %.3f' % (max(r), sorted(r)[len(r)//2], min(r)))
