#!/usr/bin/env python3
"""A randomized campaign of the network rig: many runs side by side, each
drawn from one seed (an input, a server, a link and at most one fault at a
random moment), each judged by what the server's application received,
the exit status, the diagnostic, the time from the fault to the exit and
the client's CPU. Some inputs arrive as a pipeline's do: bursts of lines
with pauses between them, the input held open a while after the last,
and their faults come in a pause: the server gone, restarted or reset,
its host silent, or a partition that heals. Half the partitions that heal
are long blips, of 15 to 115 s, which TCP rides out.

Verdicts: ok; false success (status 0, the stream not complete and
exact); corrupted (what arrived is not the start of the stream); false
failure (the stream exact, the server well-behaved, no fault that could
have cut the last acknowledgement, and status 1); stuck (delivery made
impossible, and no exit within the latest give-up that the rule allows:
the silence bound, the kernel's longest back-off, the answer window and a
margin); cut off (a give-up before the host's kernel had heard nothing
from it for the silence bound, or more than the answer window and 1.5 s
after a partition had healed: the attempt that ended it was made with the
path back); spinning (more than 0.1 s of CPU per 10 s of waiting); more
than one diagnostic; sending after its failure (status 1, and the
client's kernel still holding bytes for the server once the client has
gone, which it would deliver after the failure was reported); lingering (with no fault, an exit more than 10 s after a
well-behaved server had read the whole stream and the input had ended);
blind (a server gone, restarted or reset in a pause, and the client still
running 2 s after the first line that came after it); ambiguous (a fault that
may have cut the last acknowledgement, a reset that may have overtaken
it, an echoing server held up by a fault with the whole stream in its
host, or a give-up after a partition had healed on a lossy link, whose
attempt after the heal, or its answer, the loss may have taken),
counted apart with its reason.

Every run prints its seed when it is not ok; --replay SEED reruns exactly
that run and prints what it drew and its verdict. A run that fails is
kept as a named row of rig.py, so that it is checked on every change.
Needs what rig.py needs (root, network namespaces, nft, vde_switch,
wirefilter); skips (77) where it cannot have them.

usage: campaign.py --binary PATH [--runs N] [--seed SEED] [--jobs N] [--stop-at-first]
       campaign.py --binary PATH --replay SEED
"""
import argparse
import concurrent.futures
import os
import random
import re
import resource
import shutil
import signal
import sys
import tempfile
import threading
import time

import rig	# beside this script: its hosts and commands
import toolkit  # noqa: E402	the server, the wire model, the runner (rig finds it)

HERE = os.path.dirname(os.path.abspath(__file__))

SILENCE = rig.SILENCE	# the host's silence past which an unanswered attempt ends the run, in seconds
WINDOW = rig.bounds.WINDOW	# the least an attempt is given for its answer, in seconds
# The latest a give-up may come once the host has gone silent: the bound,
# the kernel's next attempt at most its longest back-off later, and the
# least answer window; a run's own window (answer_window) may be longer.
GIVE_UP_LATEST = rig.GIVE_UP_LATEST
# What the exit may take beyond that: the client's looks (a second apart
# at most), the scheduler.
GIVE_UP_MARGIN = 8
# A give-up this long, beyond the answer window, after a partition had
# healed cut off a path that had come back: the kernel's attempt that the
# client counted was made once the path was back, and was answered.
HEAL_SLACK = 1.5
# Partitions that heal: this share of them heals after a long blip, 15 to
# 115 s, the rest after 1 to 20 s.
LONG_HEALS = 0.5
# The longest a run may go on once the server has read the whole stream,
# with no fault: the last acknowledgement, the end of the stream and the
# server's close, each perhaps resent across a lossy link.
LINGER = 10
# How soon after the first line that follows a server's going the client
# must have ended: its host refuses that line within a round trip.
BLIND = 2
WAIT_CPU = 0.01	# seconds of CPU per second of waiting, at most
CPU_ALLOWANCE = 0.15	# start-up and relay, plus this per MB of input:
CPU_PER_MB = 0.05
# Servers that read everything they are sent, sooner or later.
WELL_BEHAVED = {"closes", "keeps", "greets", "echoes", "resets-at-end", "slow", "pauses"}
# Servers whose host answers while the application does not read.
ANSWERING = {"slow", "pauses", "never-reads"}
# Input as a pipeline's: this share of the runs, their servers and faults.
PACED = 0.3
PACED_SERVERS = ["closes", "keeps", "greets", "echoes", "resets-at-end"]
PACED_FAULTS = [None, "gone", "restarts", "resets", "never-heals", "heals"]
# Faults of the server itself, not of the network.
SERVER_FAULTS = {"gone", "restarts", "resets"}


# --- drawing a run -------------------------------------------------------------

def draw_input(r):
    """Lines of 0 to 600 bytes, zero bytes now and then, with or without a
    final newline: one line, up to 100 kB, or up to 3 MB."""
    kind = r.random()
    size = (r.randint(1, 300) if kind < 0.3 else
            r.randint(1, 100 * 1000) if kind < 0.6 else r.randint(100 * 1000, 3 * 1000 * 1000))
    zeros = r.random() < 0.3
    out = bytearray()
    while len(out) < size:
        out += toolkit.random_line(r, zeros)
    del out[size:]
    if r.random() < 0.5 and out and out[-1] != 0x0A:
        out += b"\n"
    return bytes(out)


def draw(seed):
    """The run that seed stands for, as a dict."""
    r = random.Random(seed)
    data = draw_input(r)
    run = {"seed": seed, "input": data}
    run["server"] = r.choice(["closes", "keeps", "greets", "echoes", "resets-at-end",
                              "resets-mid", "slow", "pauses", "never-reads"])
    if run["server"] == "slow":
        run["rate"] = r.randint(500, 5000)
        # At most a minute of reading.
        run["input"] = data = data[:run["rate"] * 60]
    elif run["server"] == "pauses":
        run["pause_after"] = r.randint(0, len(data))
        run["pause"] = round(r.uniform(5, 45), 1)
    elif run["server"] == "never-reads":
        # Longer than the silence bound: its host answers all the while.
        run["never_read"] = round(r.uniform(SILENCE + 5, SILENCE + 15), 1)
    # What the client must send, worked out once: the model reads every byte.
    run["wire"] = toolkit.expected_wire(data)
    if run["server"] == "resets-mid":
        run["reset_after"] = r.randint(1, max(1, len(run["wire"]) - 1))
    link = r.random()
    run["delay"] = None if link < 0.5 else f"{r.randint(1, 50)}+{r.randint(0, 10)}"
    run["loss"] = r.choice([0, 0, 0, 1, 3, 5, 10])
    run["wirefilter"] = ["-D", "10", "-N"] if run["delay"] and r.random() < 0.2 else []
    fault = r.random()
    run["fault"] = (None if fault < 0.55 else "heals" if fault < 0.75 else
                    "never-heals" if fault < 0.9 else "vanishes")
    run["fault_at"] = round(r.uniform(0, 4), 2)
    run["heal_after"] = round(r.uniform(1, 20), 1)
    # Drawn last, so that the other runs are the ones their seeds always were.
    if r.random() < PACED:
        draw_paced(r, run)
    if r.random() < LONG_HEALS and run["fault"] == "heals":
        # A blip that TCP rides out by its own retransmissions, in the
        # relay or in a pipeline's pause.
        run["heal_after"] = round(r.uniform(15, 115), 1)
    return run


def draw_paced(r, run):
    """Makes run's input arrive as a pipeline's: 2 to 4 bursts of 1 to 50
    lines, pauses of 0.5 to 8 s between them, the input held open 0 to 30 s
    after the last, and its fault (if any) at a moment inside one of the
    pauses, the hold among them."""
    zeros = r.random() < 0.3
    run["bursts"] = [b"".join(toolkit.random_line(r, zeros) for _ in range(r.randint(1, 50)))
                     for _ in range(r.randint(2, 4))]
    run["pauses"] = [round(r.uniform(0.5, 8), 1) for _ in run["bursts"][1:]]
    run["hold"] = round(r.uniform(0, 30), 1)
    run["input"] = b"".join(run["bursts"])
    run["wire"] = toolkit.expected_wire(run["input"])
    run["server"] = r.choice(PACED_SERVERS)
    for key in ("rate", "pause_after", "pause", "never_read", "reset_after"):
        run.pop(key, None)
    run["fault"] = r.choice(PACED_FAULTS)
    run["fault_pause"] = r.randrange(len(run["pauses"]) + 1)	# the last: the hold
    run["fault_into"] = round(r.uniform(0.1, 0.9), 2)	# of that pause


def described(run):
    """The run in one line, for the report."""
    parts = [f"seed {run['seed']}", f"{len(run['input']):,} bytes", f"server {run['server']}"]
    if "bursts" in run:
        parts.append("bursts of " + "/".join(str(b.count(b"\n")) for b in run["bursts"])
                     + " lines, pauses " + "/".join(f"{p}" for p in run["pauses"])
                     + f" s, held {run['hold']} s")
    for key in ("rate", "pause_after", "pause", "never_read", "reset_after"):
        if key in run:
            parts.append(f"{key.replace('_', ' ')} {run[key]}")
    parts.append(f"delay {run['delay']} ms" if run["delay"] else "bridge")
    if run["loss"]:
        parts.append(f"loss {run['loss']}%")
    if run["wirefilter"]:
        parts.append("duplication and reordering")
    if run["fault"]:
        moment = (f"{run['fault_into']:.0%} into pause {run['fault_pause'] + 1}"
                  if "bursts" in run else f"at {run['fault_at']} s")
        parts.append(f"fault {run['fault']} {moment}"
                     + (f", healed after {run['heal_after']} s" if run["fault"] == "heals" else ""))
    return ", ".join(parts)


# --- running it ----------------------------------------------------------------

class Link:
    """What rig.Hosts takes of a row: the link's profile."""

    def __init__(self, run):
        self.delay, self.wirefilter, self.loss = run["delay"], run["wirefilter"], run["loss"]
        self.retries2 = None


def behaviour(run):
    """What the run's server does, as the toolkit's server takes it."""
    server = run["server"]
    return toolkit.Behaviour(keep=server == "keeps", greet=server == "greets",
                             echo=server == "echoes", reset_at_end=server == "resets-at-end",
                             rate=run.get("rate", 0), pause_after=run.get("pause_after", -1),
                             pause=run.get("pause", 0), never_read=run.get("never_read", 0),
                             reset_after=run.get("reset_after", 0))


def bound(run):
    """The longest the run may take, in seconds: the input's pace, what the
    server does, the fault, the latest give-up on a silent host, and a wide
    margin (the answer window among it)."""
    return (60 + input_time(run) + server_time(run) + run["fault_at"] + run["heal_after"]
            + GIVE_UP_LATEST + GIVE_UP_MARGIN)


def input_time(run):
    """How long a paced input takes to arrive and end, or 0."""
    return sum(run["pauses"]) + run["hold"] if "bursts" in run else 0


def server_time(run):
    """How long the server itself takes, beyond the network: its rate, its
    pause, its time without reading."""
    wire = len(run["wire"])
    return (wire / run["rate"] if "rate" in run else 0) + run.get("pause", 0) + \
        run.get("never_read", 0)


def apply_fault(run, hosts, client, received_path, wire, facts, server):
    """Applies the run's fault at its moment, unless the input is paced
    (then its feeder does); notes in facts when, and whether the server had
    the whole stream by then."""
    if not run["fault"] or "bursts" in run:
        return
    # The fault's moment counts from the connection: a connect has no
    # bound of the program's own, only the kernel's.
    while not connected(client.pid, hosts.client):
        if not client.running():
            return
        time.sleep(0.05)
    deadline = time.monotonic() + run["fault_at"]
    while time.monotonic() < deadline:
        if not client.running():
            return
        time.sleep(0.05)
    put_fault_in_place(run, hosts, received_path, wire, facts, server)
    if run["fault"] == "heals":
        time.sleep(run["heal_after"])
        heal(hosts, facts)


def heal(hosts, facts):
    """Heals the partition and notes when the path was surely back: once
    its rules were gone."""
    rig.heal(hosts)
    facts["healed"] = time.monotonic()


def put_fault_in_place(run, hosts, received_path, wire, facts, server):
    """The run's fault, now; a partition that heals is healed after its
    time. server["receiver"] is the receiver's process, which a fault of
    the server ends (and a restart replaces)."""
    facts["complete_before_fault"] = os.path.getsize(received_path) >= len(wire)
    # The fault counts from when it is in place, which a loaded machine
    # may delay; the kernel's timer is read after that.
    if run["fault"] == "vanishes":
        rig.sh("ip", "-n", hosts.server, "link", "del", "s0")
    elif run["fault"] in SERVER_FAULTS:
        receiver = server["receiver"]
        receiver.send_signal(signal.SIGUSR1 if run["fault"] == "resets" else signal.SIGKILL)
        receiver.wait()
        if run["fault"] == "restarts":
            # On the same port; the client never connects again, so it gets nothing.
            server["again"] = hosts.serve(received_path + ".again", behaviour(run))
    else:
        rig.nft(hosts.link, rig.drop_rules("partition", ""))
    facts["fault_applied"] = time.monotonic()
    # 0 when the kernel has nothing outstanding: no timer of its own runs.
    facts["kernel_timer"] = kernel_view(hosts.client)
    facts["next_sending"] = time.monotonic() - facts["fault_applied"] + facts["kernel_timer"]


def feed_paced(run, hosts, client, received_path, wire, facts, server):
    """Writes a paced input's bursts to the client, each in one write, with
    its pauses and hold between them, then ends the input; applies the
    run's fault in its pause. Notes when the first burst after the fault
    was written, and when the input ended. Stops early once the client has
    ended."""
    def pause(seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and client.running() \
                and not stopping.is_set():
            time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
    healer = None
    # The pauses count from the connection, as apply_fault's moment does:
    # a server that went before it would simply be the one connected to.
    while not connected(client.pid, hosts.client) and client.running():
        time.sleep(0.05)
    try:
        for i, burst in enumerate(run["bursts"]):
            if not client.write(burst):
                break	# the client ended: its status says why
            if "fault_applied" in facts and "first_after_fault" not in facts:
                facts["first_after_fault"] = time.monotonic()
            length = run["pauses"][i] if i < len(run["pauses"]) else run["hold"]
            if run["fault"] and run["fault_pause"] == i:
                pause(length * run["fault_into"])
                if not client.running():
                    break
                put_fault_in_place(run, hosts, received_path, wire, facts, server)
                if run["fault"] == "heals":
                    healer = threading.Timer(run["heal_after"], heal, args=(hosts, facts))
                    healer.start()
                pause(length * (1 - run["fault_into"]))
            else:
                pause(length)
            if not client.running():
                break
    finally:
        client.close_input()
        facts["input_closed"] = time.monotonic()
        facts["input_closed_wall"] = time.time()
        if healer:
            healer.join()


def kernel_view(ns):
    """Seconds until the client's kernel next sends something on its own (a
    retransmission or a probe of a closed window: its timer, as ss shows
    it), or 0: the host's silence can show only from then on."""
    state = rig.sh("ip", "netns", "exec", ns, "ss", "-tinoH", "state", "established",
                   "dport", "=", f":{rig.PORT}", check=False).stdout
    return timer_seconds(state)


def timer_seconds(state):
    """The seconds left on the retransmission or probe timer in ss's
    account state, or 0 when none runs."""
    timer = re.search(r"timer:\((?:on|persist),([^,]*),\d+\)", state)
    if not timer:
        return 0.0
    parts = re.fullmatch(r"(?:(\d+)min)?(?:(\d+)(?:sec|\.))?(?:(\d+)ms)?", timer.group(1))
    if not parts:
        return 0.0
    minutes, seconds, milliseconds = (int(p) if p else 0 for p in parts.groups())
    return minutes * 60 + seconds + milliseconds / 1000


def left_queued(ns):
    """Bytes that the client's kernel still holds for the server once the
    client has gone: what it would go on sending (ss's Send-Q of every
    connection to the server's port but one in TIME-WAIT)."""
    lines = rig.sh("ip", "netns", "exec", ns, "ss", "-tanH", "dport", "=", f":{rig.PORT}",
                   check=False).stdout.splitlines()
    return sum(int(fields[2]) for fields in (line.split() for line in lines)
               if len(fields) > 2 and fields[0] != "TIME-WAIT" and fields[2].isdigit())


def host_received(ns):
    """The stream's bytes that the server's host had taken in, as its kernel
    counts them (ss's bytes_received), or -1 when it holds no connection."""
    state = rig.sh("ip", "netns", "exec", ns, "ss", "-tinH", "sport", "=", f":{rig.PORT}",
                   check=False).stdout
    found = re.search(r"bytes_received:(\d+)", state)
    return int(found.group(1)) if found else -1


def connected(pid, ns):
    """True once the process, in network namespace ns, has a connection to
    the server's port established (/proc/PID/net/tcp shows the process's
    own). Until it has entered ns, what /proc shows is the namespace it was
    started from, whose connections (another suite's, on loopback) are not
    its own."""
    try:
        if os.stat(f"/proc/{pid}/ns/net").st_ino != os.stat(f"/run/netns/{ns}").st_ino:
            return False
        with open(f"/proc/{pid}/net/tcp") as f:
            return any(fields[2].endswith(f":{rig.PORT:04X}") and fields[3] == "01"
                       for fields in (line.split() for line in f) if len(fields) > 3)
    except OSError:
        return False


# Set once a run has broken the promise, when the campaign stops at the
# first: the runs still going end at once, unjudged.
stopping = threading.Event()


def watch_answers(ns, client, facts):
    """Until the client ends, notes every second, once it has run long
    enough to give up, how long ago the server's host last answered, as
    the client's kernel saw it (the time since it accepted an
    acknowledgement): facts["view"] is (when, seconds). Notes too the
    kernel's attempts on either side of each look in facts["attempts"]:
    when it last sent data, and when its timer would next send a
    retransmission or a probe."""
    started = time.monotonic()
    while client.running():
        time.sleep(1)
        if time.monotonic() - started < SILENCE - 10 or not client.running():
            continue
        # The account is read after this, however late a loaded machine
        # runs ss: the host's silence shows no shorter, and the kernel's
        # attempts no later, than they were.
        when = time.monotonic()
        state = rig.sh("ip", "netns", "exec", ns, "ss", "-tinoH", "state", "established",
                       "dport", "=", f":{rig.PORT}", check=False).stdout
        if not state.strip():
            continue
        # ss leaves out a time of 0 ms.
        last_ack, last_sent = (re.search(rf"\b{name}:(\d+)", state)
                               for name in ("lastack", "lastsnd"))
        timer = timer_seconds(state)
        facts["view"] = (when, int(last_ack.group(1)) / 1000 if last_ack else 0.0)
        facts.setdefault("attempts", []).append(
            when - (int(last_sent.group(1)) / 1000 if last_sent else 0.0))
        if timer:
            facts["attempts"].append(when + timer)
        facts["view_line"] = " ".join(state.split())


def execute(run, index, binary):
    """Runs one drawn run on hosts of its own; the facts the judge needs."""
    scratch = tempfile.mkdtemp(prefix=f"campaign-{index}-")
    wire = run["wire"]
    facts = {"wire": wire}
    hosts = None
    try:
        hosts = rig.Hosts(index, Link(run), scratch)
        received_path = os.path.join(scratch, "received")
        open(received_path, "wb").close()
        receiver_err_path = os.path.join(scratch, "receiver-err")
        with open(receiver_err_path, "wb") as receiver_err:
            receiver = hosts.serve(received_path, behaviour(run), receiver_err)
        server = {"receiver": receiver}
        input_path = os.path.join(scratch, "input")
        with open(input_path, "wb") as f:
            f.write(run["input"])
        paced = "bursts" in run
        with open(input_path, "rb") as stdin:
            facts["input_closed_wall"] = time.time()	# a file's end is there at once
            client = hosts.client_run(binary, None if paced else stdin)
            facts["started"] = client.start
        fault = threading.Thread(target=feed_paced if paced else apply_fault,
                                 args=(run, hosts, client, received_path, wire, facts, server))
        fault.start()
        watch = threading.Thread(target=watch_answers, args=(hosts.client, client, facts))
        watch.start()
        try:
            outcome = client.wait(bound(run), stop=stopping)
        except toolkit.DiagnosticError as error:	# judged with the rest of the run
            outcome = error.outcome
            facts["diagnostic"] = str(error)
        facts["cpu"] = outcome.cpu
        if outcome.blocked_in:
            facts["blocked_in"] = outcome.blocked_in	# the call it was killed in
        facts["ended"] = time.monotonic()
        facts["ended_wall"] = time.time()	# beside the received file's times
        facts["left_queued"] = left_queued(hosts.client)
        facts["host_received"] = host_received(hosts.server)
        watch.join()
        facts["killed"] = facts["ended"] - facts["started"] >= bound(run)
        facts["status"] = client.status
        fault.join()
        if "again" in server:
            # It would wait for ever for a connection that never comes.
            server["again"].kill()
        facts["reconnected"] = os.path.exists(received_path + ".again")
        # The server takes what is still on its way, at its own pace.
        deadline = time.monotonic() + 10 + server_time(run)
        while receiver.poll() is None and time.monotonic() < deadline and not stopping.is_set():
            time.sleep(0.05)
        if stopping.is_set():
            facts["error"] = "stopped"
            return facts
        if receiver.poll() is None:
            receiver.kill()
            facts["receiver_status"] = "killed at its bound"
        else:
            facts["receiver_status"] = receiver.returncode
        facts["receiver_ended"] = time.monotonic()
        facts["err"] = outcome.err
        with open(received_path, "rb") as f:
            facts["received"] = f.read()
        facts["last_read"] = os.stat(received_path).st_mtime	# the server's last write
        with open(receiver_err_path, "rb") as f:
            facts["receiver_err"] = f.read().decode(errors="replace")
    except Exception as error:	# a broken run is reported, with why
        facts["error"] = f"{type(error).__name__}: {error}"
    finally:
        if hosts:
            hosts.remove()
        shutil.rmtree(scratch, ignore_errors=True)
    return facts


def draw_and_execute(seed, index, binary):
    """(run, facts): the run that seed stands for, run on hosts of its own."""
    run = draw(seed)
    return run, execute(run, index, binary)


# --- judging it -----------------------------------------------------------------

def judge(run, facts):
    """(verdict, reason): the verdict 'ok', 'ambiguous' or a fault's name."""
    if "error" in facts:
        return "rig error", facts["error"]
    status, err, wire, received = facts["status"], facts["err"], facts["wire"], facts["received"]
    exact = received == wire
    took = facts["ended"] - facts["started"]
    fault = run["fault"] if "fault_applied" in facts else None
    gave_up = err.startswith("marrowcaster: timed out with ")
    if not wire.startswith(received):
        return "corrupted", f"{len(received):,} bytes arrived that are not the stream's start"
    if facts.get("reconnected"):
        return "corrupted", "the restarted server got a connection: bytes may go twice"
    if (status == 0 and not exact and run["server"] == "echoes" and fault
            and facts["host_received"] >= len(wire)):
        # Every byte was acknowledged, as status 0 says; an echo that the
        # fault held up kept the server's application from reading them.
        return "ambiguous", (f"the server's host had the whole stream; its application, "
                             f"its echo held up by the {fault} fault, read "
                             f"{len(received):,} bytes")
    if status == 0 and not exact and run["server"] not in ("resets-mid", "never-reads"):
        return "false success", f"status 0 with {len(received):,} of {len(wire):,} bytes"
    if status == 0 and err:
        return "false success", f"status 0 with a diagnostic: {err.strip()}"
    if err.count("\n") > 1:
        return "more than one diagnostic", " / ".join(err.splitlines())
    if "diagnostic" in facts:
        return "not its one diagnostic", facts["diagnostic"]
    if status not in (0, -signal.SIGKILL) and facts["left_queued"]:
        # A failure is final: a retry must not meet bytes of the run that
        # failed, sent after it was reported.
        return "sending after its failure", (f"status {status}, {err.strip()!r}, its kernel "
                                             f"still holding {facts['left_queued']:,} bytes")
    waiting = took - 1.0
    allowed = CPU_ALLOWANCE + CPU_PER_MB * len(wire) / 1e6 + WAIT_CPU * max(0.0, waiting)
    if facts["cpu"] > allowed:
        return "spinning", f"{facts['cpu']:.2f} s of CPU in {took:.1f} s"
    if fault in SERVER_FAULTS:
        return judge_server_fault(run, facts, exact)
    window = answer_window(facts)
    if gave_up and silent_before_exit(facts) < SILENCE:
        # The give-up comes after an attempt made once the host had been
        # silent for the bound, unanswered for the window: the kernel has
        # had no answer for longer than the bound by then.
        return "cut off", (f"gave up on a host silent for {silent_before_exit(facts):.1f} s, "
                           f"short of the {SILENCE:.0f} s bound ({run['server']}): {err.strip()}")
    impossible = fault in ("never-heals", "vanishes") and not facts["complete_before_fault"]
    if impossible:
        # The silence starts with the first thing sent after the cut: what
        # the kernel holds, or else the first line that came after it.
        silence_from = facts["fault_applied"] + facts["next_sending"]
        if not facts["kernel_timer"] and "first_after_fault" in facts:
            silence_from = facts["first_after_fault"]
        late = facts["ended"] - silence_from - (GIVE_UP_LATEST - WINDOW + window)
        if facts["killed"] or late > GIVE_UP_MARGIN:
            return "stuck", f"ended {facts['ended'] - facts['fault_applied']:.1f} s after the fault"
        return "ok", ""	# status 0 only when it all got through before the cut
    if facts["killed"]:
        return "stuck", f"still running at its bound of {bound(run):.0f} s"
    if fault in ("never-heals", "vanishes"):
        # The server had everything; the cut may have taken the last
        # acknowledgement, or the end of the stream.
        if status == 0:
            return "ok", ""
        return "ambiguous", f"the {fault} fault came once the stream had arrived: {err.strip()}"
    if (gave_up and fault == "heals" and "healed" in facts
            and facts["ended"] - facts["healed"] > window + HEAL_SLACK):
        # The attempt that ended the run was made with the path back.
        after = facts["ended"] - facts["healed"]
        attempt = counted_attempt(facts, window)
        if run["loss"] and attempt is not None and attempt >= facts["healed"]:
            return "ambiguous", (f"given up {after:.1f} s after the path came back: the "
                                 f"kernel's attempt {attempt - facts['healed']:.1f} s after it, "
                                 f"or its answer, lost to the link's {run['loss']}% loss")
        return "cut off", (f"given up {after:.1f} s after the path came back, past its "
                           f"{window:.1f} s answer window: {err.strip()}")
    if gave_up:
        # The network lost every question the kernel asked past the bound,
        # or every answer: exponential back-off asks few of them.
        return "ok", ""
    if run["server"] == "never-reads":
        # Waited for until the server reset: status 1 (or SIGPIPE) after that,
        # or 0 when its host held the whole stream.
        if status == 0 and not exact:
            # It takes what its host holds without waiting, then resets:
            # bytes still on their way in are acknowledged, never read.
            return "ambiguous", "the reset dropped bytes that the host had acknowledged"
        if status == 0 or exact:
            return ("ok", "") if status == 0 else (
                "ambiguous", f"the reset may have overtaken the last acknowledgement: {err.strip()}")
        if facts["ended"] - facts["started"] < run["never_read"] - 1:
            return "cut off", f"ended {took:.1f} s in, before the server's reset"
        return "ok", ""
    if run["server"] == "resets-mid":
        if exact and status == 0:
            return "ok", ""
        if exact:
            return "ambiguous", f"the reset may have overtaken the last acknowledgement: {err.strip()}"
        if status == 0:
            return "ambiguous", "the reset dropped bytes that the host had acknowledged"
        return "ok", ""
    if run["server"] in WELL_BEHAVED and exact and status != 0:
        return "false failure", f"status {status}, {err.strip()!r}, with the stream exact"
    if run["server"] in WELL_BEHAVED and not exact and err.endswith("Connection reset by peer\n"):
        # The failure is reported truly; the server's side of the rig
        # broke, and the run says nothing of the client.
        return "ambiguous", (f"the server's host reset the connection with {len(received):,} "
                             f"of {len(wire):,} bytes read, its receiver ended "
                             f"{facts.get('receiver_status')}")
    if run["server"] in WELL_BEHAVED and not exact:
        return "false failure", (f"status {status}, {err.strip()!r}, "
                                 f"{len(received):,} of {len(wire):,} bytes")
    lingered = facts["ended_wall"] - max(facts["last_read"], facts["input_closed_wall"])
    if not run["fault"] and run["server"] in WELL_BEHAVED and lingered > LINGER:
        # Nothing was left to wait for: the server had the stream, and
        # closes once it has the end, or never says anything.
        return "lingering", f"ended {lingered:.1f} s after the server had read the whole stream"
    return "ok", ""


def answer_window(facts):
    """The window the client gives an attempt for its answer, in seconds:
    WINDOW, or two smoothed round trips as the kernel's last account
    estimates them, when that is longer."""
    rtt = re.search(r"\brtt:([\d.]+)/", facts.get("view_line", ""))
    return max(WINDOW, 2 * float(rtt.group(1)) / 1000) if rtt else WINDOW


def counted_attempt(facts, window):
    """When the kernel made the last attempt the client can have counted at
    its exit (one the window had passed on), from the looks at its
    account: its last data sent, or the retransmission or probe its timer
    had next; None when none fits."""
    # ss counts in milliseconds.
    fitting = [t for t in facts.get("attempts", []) if t <= facts["ended"] - window + 0.01]
    return max(fitting) if fitting else None


def judge_server_fault(run, facts, exact):
    """The verdict on a run whose server went, was restarted or reset in a
    pause of its input (the stream's exactness and the diagnostics already
    judged)."""
    status, err = facts["status"], facts["err"].strip()
    refused = facts.get("first_after_fault")
    if refused is None:
        # Every line had come before the fault.
        if status == 0 or not exact:
            return "ok", ""
        return "ambiguous", (f"the {run['fault']} fault may have overtaken the last "
                             f"acknowledgement: {err}")
    if status == 0:
        return "false success", "status 0 with lines written after the server had gone"
    late = facts["ended"] - refused
    if late > BLIND:
        if run["loss"]:
            return "ambiguous", (f"ended {late:.1f} s after the first line that followed the "
                                 f"{run['fault']} fault; the lossy link may have dropped the refusal")
        return "blind", f"ended {late:.1f} s after the first line that followed the {run['fault']} fault"
    return "ok", ""


# --- the campaign -----------------------------------------------------------------

def silent_before_exit(facts):
    """Seconds the server's host had been silent at the client's exit, as
    its kernel saw it: from the last look at it (a second or two before),
    or 0 when there was none."""
    if "view" not in facts:
        return 0.0
    when, silent = facts["view"]
    return silent + facts["ended"] - when if facts["ended"] - when < 3 else 0.0


def report(run, facts, verdict, reason, verbose=False):
    took = facts["ended"] - facts["started"] if "ended" in facts else 0
    line = f"{verdict}: {described(run)}"
    if "status" in facts:
        line += (f" -> status {facts['status']}, {len(facts['received']):,}/"
                 f"{len(facts['wire']):,} bytes, {took:.1f} s, {facts['cpu']:.2f} s CPU, "
                 f"{facts['err'].strip() or 'no diagnostic'}")
    if "fault_applied" in facts:
        line += f", the kernel's next sending {facts['next_sending']:.1f} s after the fault"
    if reason:
        line += f" ({reason})"
    if "view" in facts:
        line += f", the host silent for {silent_before_exit(facts):.1f} s at the exit"
    if "blocked_in" in facts:
        line += f", killed in {facts['blocked_in']}"
    if verdict not in ("ok", "ambiguous") and facts.get("view_line"):
        line += f"; the kernel's last account: {facts['view_line']}"
    if verdict != "ok" and facts.get("receiver_err"):
        line += f"; the server said: {facts['receiver_err'].strip()}"
    if verbose or verdict != "ok":
        print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--seed", type=int)
    # The runs mostly wait: 16 side by side for each CPU that the campaign
    # may run on (taskset narrows them), up to 240.
    parser.add_argument("--jobs", type=int, default=min(240, 16 * len(os.sched_getaffinity(0))))
    parser.add_argument("--replay", type=int)
    parser.add_argument("--stop-at-first", action="store_true",
                        help="end at the first run that breaks the promise")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    rig.enter_private_mounts()
    # Many hosts at once: processes, sockets and files of their own.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    if args.replay is not None:
        run = draw(args.replay)
        facts = execute(run, 0, args.binary)
        verdict, reason = judge(run, facts)
        report(run, facts, verdict, reason, verbose=True)
        sys.exit(0 if verdict in ("ok", "ambiguous") else 1)

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(10 ** 9)
    print(f"campaign: {args.runs} runs from seed {seed}, {args.jobs} side by side "
          f"(--replay {seed} replays the first, --replay {seed + 1} the second, ...)", flush=True)
    start = time.monotonic()
    counts = {}
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        # Each run is drawn where it runs, and dropped once judged: the
        # inputs of all of them would not fit in memory.
        futures = {pool.submit(draw_and_execute, seed + i, i, args.binary): None
                   for i in range(args.runs)}
        for future in concurrent.futures.as_completed(futures):
            if future.cancelled():
                continue
            run, facts = future.result()
            del futures[future]
            if facts.get("error") == "stopped":
                continue
            verdict, reason = judge(run, facts)
            counts[verdict] = counts.get(verdict, 0) + 1
            report(run, facts, verdict, reason)
            if verdict not in ("ok", "ambiguous"):
                failures.append(run["seed"])
                if args.stop_at_first and not stopping.is_set():
                    stopping.set()
                    for pending in futures:
                        pending.cancel()
            done = sum(counts.values())
            if done % 500 == 0 and done < args.runs:
                print(f"campaign: {done} runs in {time.monotonic() - start:.0f} s: "
                      + ", ".join(f"{n} {v}" for v, n in sorted(counts.items())), flush=True)
    took = time.monotonic() - start
    print(f"campaign: {sum(counts.values())} runs in {took:.0f} s: "
          + ", ".join(f"{count} {verdict}" for verdict, count in sorted(counts.items())), flush=True)
    if failures:
        sys.exit(f"campaign: {len(failures)} run(s) broke the promise; replay with --replay "
                 + " / ".join(str(s) for s in sorted(failures)[:10]))


if __name__ == "__main__":
    main()
