#!/usr/bin/env python3
"""Peak resident memory (VmHWM, Linux) of trelmo-bridge in socket mode, as a host drives it.

  bench/peak_rss.py build/trelmo-bridge tests/process/worlds/instant-phone.json send 16
      connects, sends one `send` line of 16 MiB and reads the echo back
  bench/peak_rss.py build/trelmo-bridge tests/process/worlds/instant-phone.json flood 400 noisy
      floods 400 MiB of unknown commands (each answered by a note) and never reads
  ... flood 400 silent
      floods 400 MiB of `send` lines without a channel (no answer) and never reads
"""
import json, os, socket, subprocess, sys, tempfile, threading, time

bridge, world, what = sys.argv[1], sys.argv[2], sys.argv[3]
d = tempfile.mkdtemp()
path = os.path.join(d, "h.sock")
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); srv.bind(path); srv.listen(1)
env = dict(os.environ, TRELMO_SIM_WORLD=world)
p = subprocess.Popen([bridge, "--socket", path], env=env)
conn, _ = srv.accept()
peak = [0]
def hwm():
    try:
        for l in open(f"/proc/{p.pid}/status"):
            if l.startswith("VmHWM"): peak[0] = max(peak[0], int(l.split()[1]))
    except FileNotFoundError: pass
stop = False
def sampler():
    while not stop and p.poll() is None:
        hwm(); time.sleep(0.05)
threading.Thread(target=sampler, daemon=True).start()
f = conn.makefile("rb")
def readline(): return f.readline()
assert b'"ready"' in readline()
t0 = time.time()
if what == "send":
    mib = int(sys.argv[4])
    conn.sendall(b'{"t":"connect","addr":"a4-c1-38-0f-22-10"}\n')
    while b'"connected"' not in (l := readline()): pass
    import base64
    payload = os.urandom(mib * 1024 * 1024 * 3 // 4)
    line = b'{"t":"send","b64":"' + base64.b64encode(payload) + b'"}\n'
    got = [0]; notes = []
    def reader():
        while True:
            l = readline()
            if not l: return
            o = json.loads(l)
            if o["t"] == "data": got[0] += len(base64.b64decode(o["b64"]))
            elif o["t"] == "note": notes.append(o["text"])
    th = threading.Thread(target=reader, daemon=True); th.start()
    conn.sendall(line)
    conn.sendall(b'{"t":"Scan"}\n')
    deadline = time.time() + 120
    while time.time() < deadline and not any("Scan" in n for n in notes): time.sleep(0.05)
    while time.time() < deadline and got[0] < len(payload) and not any("длиннее" in n for n in notes):
        time.sleep(0.05)
    time.sleep(0.3); hwm()
    print(f"send line {len(line)/2**20:.0f} MiB: echoed {got[0]} of {len(payload)} bytes; notes {[n for n in notes if 'длиннее' in n or 'памяти' in n]}")
    conn.shutdown(socket.SHUT_WR); p.wait(30)
else:
    mib = int(sys.argv[4]); kind = sys.argv[5]
    one = (b'{"t":"send","b64":"' + b"QUJD" * 250 + b'"}\n') if kind == "silent" else (b'{"t":"' + b"u" * 1000 + b'"}\n')
    block = one * (1024 * 1024 // len(one) + 1)
    sent = 0
    conn.setblocking(False)
    import select
    while sent < mib * 2**20:
        try:
            sent += conn.send(block[: min(len(block), mib * 2**20 - sent)])
        except BlockingIOError:
            r, w, x = select.select([], [conn], [], 90)
            if not w: break
        except (BrokenPipeError, ConnectionResetError):
            break
    print(f"flood ({kind}): host got {sent/2**20:.1f} MiB of {mib} MiB into the bridge in {time.time()-t0:.1f} s, never reading")
    if p.poll() is None:
        conn.shutdown(socket.SHUT_WR)
    p.wait(120)
stop = True
print(f"exit status {p.returncode}; peak RSS (VmHWM) {peak[0]/1024:.1f} MiB; {time.time()-t0:.1f} s")
