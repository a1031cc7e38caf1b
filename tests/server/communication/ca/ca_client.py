"""Channel Access client driven line by line on stdin, answering one line per
command on stdout. Runs the real client library (pyepics over libca) against
the server under test.

Commands:
  connect NAME [TIMEOUT]            -> native=<type> count=<n> access=<r><w>
  get NAME FTYPE [COUNT]            -> value=<v> [metadata ...] | error=<status>
  stamp NAME                        -> stamp=<POSIX seconds> of the TIME form
  put NAME FTYPE VALUE [VALUE ...]  -> ok (WRITE, no reply expected)
  putw NAME FTYPE VALUE [VALUE ...] -> status=<ECA status of WRITE_NOTIFY>
  pyput NAME VALUE                  -> ret=<what pyepics's own put(wait=True) returns>
  putrange NAME FTYPE N START STEP  -> as putw with N values START + i*STEP
  putseries NAME FTYPE N START STEP -> ok: N plain puts of START, START + STEP, ...
  putmany NAME FTYPE N VALUE        -> ok: N puts, plain (FTYPE as is) or, with FTYPE
                                       prefixed by "w", awaiting their completion, which
                                       "completions" counts
  putgets NAME N START STEP         -> puts=<p> done=<d> stale=<s> [first=<i>:<read>:<written>]:
                                       N puts of START + i*STEP as DBR_DOUBLE, each awaiting
                                       its completion; from the completion's callback a read
                                       at once, from the read's the next put; stale: reads
                                       that returned less than the value just written
  putwatch NAME N START STEP        -> puts=<p> done=<d> events=<e> older=<o> missing=<m> early=<c>
                                       [first=...]:
                                       a monitor on NAME and N puts of START + i*STEP as
                                       DBR_DOUBLE on the same circuit, each awaiting its
                                       completion before the next; older: events after a
                                       completion below the value it completed (the writes
                                       rise), missing: values written whose event never came,
                                       early: completions that came before their value's event
                                       (refused puts count for none)
  putflight NAME N MORE VALUE       -> statuses=<status>:<count>,... sent=<s>
                                       [lost=<t> gap=<ms>]: N puts of VALUE
                                       awaiting their completion kept in flight, each answer
                                       sending the next, until MORE were sent after the first
                                       refusal; waits until all are answered (or the circuit
                                       goes); lost: when the first put failed otherwise than
                                       taken or refused (time.monotonic(), the clock of C++'s
                                       steady_clock here), gap: the longest the client sent
                                       nothing in the 1.5 s before then
  putclose NAMES N START STEP [BOUND] -> rounds=<r> old=<o> late=<l>
                                       [first=<name>:<i>:<read>:<written>]: for each of the
                                       comma-separated NAMES, side by side, N rounds in
                                       contexts of their own (as acctst, or separate programs):
                                       a plain put of START + i*STEP as DBR_DOUBLE, the
                                       channel cleared and the context destroyed at once, then
                                       a get in a new context; old: gets that read another
                                       value than the one just put, answered within BOUND
                                       seconds (default 0.5) of the destroy's start; late:
                                       those answered after it
  caput NAME FTYPE VALUE            -> value=<v>: as caput does, a plain put and a get of
                                       the channel sent together on one circuit
  caputms NAME FTYPE VALUE          -> value=<v> ms=<ms>: as caput, with the ms from the
                                       flush to the get's answer
  putsub NAME FTYPE VALUE           -> first=<v>: a plain put and a subscription of the
                                       channel sent together on one circuit; the first
                                       event's value (the subscription is cleared after)
  plainburst NAMES N BASE          -> last=<v>,...: for i in 1..N, a plain put of
                                       BASE + j*100000 + i as DBR_DOUBLE to each j-th of the
                                       comma-separated NAMES in turn, then a get of each,
                                       all sent together on one circuit; what the gets read,
                                       and the ms from the last flush to the last answer
  caputbeside NAME FTYPE VALUE OTHER -> first=<name> value=<v> other=<v>: caput's put and
                                       get of NAME and a get of OTHER, sent together on one
                                       circuit; first: whose get was answered first
  completions N [TIMEOUT]           -> done=<d> ok=<o>: waits until N completions of
                                       putmany came (or TIMEOUT s); ok: those that succeeded
  statuses                          -> statuses=<status>:<count>,... of putmany's completions
                                       so far, by ECA status (a refusal and a lost circuit
                                       differ here)
  putseq NAME FTYPE N START STEP    -> ok: N puts of START + i*STEP, each awaiting its
                                       completion, sent back to back; "seqdone" reports them
  seqdone N [TIMEOUT]               -> done=<d> puts=<value>:<status>:<seconds>,... in the
                                       order sent: waits until N completions of putseq came
                                       (or TIMEOUT s); seconds from the put's sending to its
                                       completion ("-" while none came)
  getack NAME                       -> status=<s> severity=<v> ackt=<t> acks=<a> value=<text>
                                       (DBR_STSACK_STRING) | error=<status>
  getclass NAME                     -> value=<class name> (DBR_CLASS_NAME) | error=<status>
  monitor NAME FTYPE [COUNT [MASK]] -> ok (MASK: DBE_* bits, default value|alarm)
  watch KEY NAME MASK               -> ok: a DBR_TIME_DOUBLE subscription whose events,
                                       "<value>/<severity>/<status>/<POSIX time>", are
                                       collected under KEY (read them with events KEY N)
  prewatch KEY NAME MASK            -> ok: as watch, at once and without waiting for the
                                       channel to connect, as camonitor subscribes: the
                                       subscription goes to the server with the channel
  events NAME N                     -> values=<v1>|<v2>|...  (waits for N events)
  unmonitor NAME                    -> ok
  errors [N]                        -> errors=<stat>,... (waits for N exceptions)
  quit
"""
import bisect
import ctypes
import struct
import sys
import threading
import time
import types


# pyepics imports pkg_resources for resource_filename, which it no longer
# calls; that import was two thirds of a client's start (a second of CPU on a
# loaded two-core machine, and the tests start hundreds of clients). The
# stand-in loads the real module if it is ever called.
def _resource_filename(*args):
    del sys.modules["pkg_resources"]
    import pkg_resources
    return pkg_resources.resource_filename(*args)


if "pkg_resources" not in sys.modules:
    _stand_in = types.ModuleType("pkg_resources")
    _stand_in.resource_filename = _resource_filename
    sys.modules["pkg_resources"] = _stand_in

import epics
from epics import ca, dbr

TIMEOUT = 10.0
chans = {}
subs = {}
received = {}
lock = threading.Lock()
exceptions = []


def fmt(v):
    try:
        import numpy
        if isinstance(v, numpy.ndarray):
            v = v.tolist()
    except ImportError:
        pass
    if isinstance(v, (list, tuple)):
        if len(v) > 20:  # large arrays are summarised
            return "len=%d,first=%s,last=%s,sum=%s" % (len(v), fmt(v[0]), fmt(v[-1]), fmt(float(sum(v))))
        return "[" + ",".join(fmt(x) for x in v) + "]"
    if isinstance(v, bytes):
        v = v.decode("ascii", "replace")
    if isinstance(v, float):
        return "%.10g" % v
    return str(v)


def chan(name, timeout=TIMEOUT):
    if name not in chans:
        chid = ca.create_channel(name, connect=False, auto_cb=False)
        if not ca.connect_channel(chid, timeout=timeout):
            raise RuntimeError("timeout")
        chans[name] = chid
    return chans[name]


class ExceptionArgs(ctypes.Structure):
    _fields_ = [("usr", ctypes.c_void_p), ("chid", ctypes.c_void_p), ("type", ctypes.c_long),
                ("count", ctypes.c_long), ("addr", ctypes.c_void_p), ("stat", ctypes.c_long),
                ("op", ctypes.c_long), ("ctx", ctypes.c_char_p), ("file", ctypes.c_char_p),
                ("line", ctypes.c_uint)]


EXCEPTION_CB = ctypes.CFUNCTYPE(None, ExceptionArgs)


def _on_exception(args):
    exceptions.append(args.stat)


on_exception = EXCEPTION_CB(_on_exception)


def typed_data(ftype, values):
    count = len(values)
    data = (count * dbr.Map[ftype])()
    for i, v in enumerate(values):
        if ftype == dbr.STRING:
            data[i].value = v.encode()
        elif ftype in (dbr.FLOAT, dbr.DOUBLE):
            data[i] = float(v)
        else:
            data[i] = int(v, 0)
    return data, count


put_done = {}
PUT_CB = ctypes.CFUNCTYPE(None, dbr.event_handler_args)


def _put_cb(args):
    put_done["status"] = args.status


put_cb = PUT_CB(_put_cb)

many_done = {"done": 0, "ok": 0}
many_statuses = {}


def _many_cb(args):
    many_done["done"] += 1
    many_statuses[args.status] = many_statuses.get(args.status, 0) + 1
    if args.status == dbr.ECA_NORMAL:
        many_done["ok"] += 1


many_cb = PUT_CB(_many_cb)


# putseq's puts in the order sent: [value, time sent, status, seconds to the
# completion]; the library hands each back as its callback's user argument,
# which must live until then.
seq = []
seq_refs = []


def _seq_cb(args):
    entry = args.usr
    entry[3] = time.time() - entry[1]
    entry[2] = args.status


seq_cb = PUT_CB(_seq_cb)


# The records pyepics does not decode, read through libca itself; the library
# hands them over in host byte order.
class StsackString(ctypes.Structure):
    _fields_ = [("status", ctypes.c_short), ("severity", ctypes.c_short),
                ("ackt", ctypes.c_ushort), ("acks", ctypes.c_ushort), ("value", ctypes.c_char * 40)]


DBR_STSACK_STRING = 37
DBR_CLASS_NAME = 38
got = {}
GET_CB = ctypes.CFUNCTYPE(None, dbr.event_handler_args)


def _get_cb(args):
    if args.status == dbr.ECA_NORMAL and args.raw_dbr:
        if args.type == DBR_STSACK_STRING:
            r = StsackString.from_address(args.raw_dbr)
            got["reply"] = "status=%d severity=%d ackt=%d acks=%d value=%s" % (
                r.status, r.severity, r.ackt, r.acks, r.value.decode("ascii", "replace"))
        else:
            got["reply"] = "value=" + ctypes.string_at(args.raw_dbr).decode("ascii", "replace")
    else:
        got["reply"] = "error=%d" % args.status


get_cb = GET_CB(_get_cb)


def get_special(name, ftype):
    chid = chan(name)
    got.clear()
    ret = ca.libca.ca_array_get_callback(ftype, 1, chid, get_cb, None)
    if ret != dbr.ECA_NORMAL:
        return "ret=%d" % ret
    ca.flush_io()
    pend_until(lambda: "reply" in got)
    return got.get("reply", "timeout")


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def pend_until(done, limit=TIMEOUT):
    """The library's callbacks run until done() holds or limit seconds passed."""
    t0 = time.time()
    while not done() and time.time() - t0 < limit:
        ca.pend_event(0.01)


def series(n, start, step):
    """The values START + i*STEP of the n puts of a series, as words."""
    return [repr(start + i * step) for i in range(n)]


def send_puts(chid, ftype, puts, callback=None, usr=None):
    """One put of each list of words in puts, back to back, then flushed:
    plain, or given a completion callback, awaiting it with usr(words) as
    its user argument. "ok", or the library's refusal of the first it did
    not take."""
    for words in puts:
        data, count = typed_data(ftype, words)
        if callback is None:
            ret = ca.libca.ca_array_put(ftype, count, chid, data)
        else:
            ret = ca.libca.ca_array_put_callback(ftype, count, chid, data, callback,
                                                 usr(words) if usr else None)
        if ret != dbr.ECA_NORMAL:
            return "ret=%d" % ret
    ca.flush_io()
    return "ok"


def put_next(chid, state, start, step, on_put, finished):
    """The put of a chain whose completion sends the next: START +
    state["i"]*STEP as DBR_DOUBLE, its data kept in state until then."""
    state["data"], count = typed_data(dbr.DOUBLE, [repr(start + state["i"] * step)])
    if ca.libca.ca_array_put_callback(dbr.DOUBLE, count, chid, state["data"], on_put,
                                      None) != dbr.ECA_NORMAL:
        finished.set()
    ca.libca.ca_flush_io()


def putgets(name, n, start, step):
    """Put, read the instant the put is done, put the next: from the library's
    own callback threads, so nothing waits between a completion and its read."""
    chid = chan(name)
    state = {"i": 0, "done": 0, "stale": 0, "first": None, "data": None}
    finished = threading.Event()

    def _on_put(args):
        if args.status == dbr.ECA_NORMAL:
            state["done"] += 1
        if ca.libca.ca_array_get_callback(dbr.DOUBLE, 1, chid, on_get, None) != dbr.ECA_NORMAL:
            finished.set()
        ca.libca.ca_flush_io()

    def _on_get(args):
        written = f32(start + state["i"] * step)
        read = ctypes.c_double.from_address(args.raw_dbr).value if args.raw_dbr else None
        # The writes rise: a read below the value just written is older.
        if args.status != dbr.ECA_NORMAL or read is None or read < written:
            state["stale"] += 1
            if state["first"] is None:
                state["first"] = "%d:%s:%s" % (state["i"], fmt(read), fmt(written))
        state["i"] += 1
        if state["i"] >= n:
            finished.set()
        else:
            put_next(chid, state, start, step, on_put, finished)

    on_put = PUT_CB(_on_put)
    on_get = GET_CB(_on_get)
    put_next(chid, state, start, step, on_put, finished)
    pend_until(finished.is_set, 30 * TIMEOUT)
    out = "puts=%d done=%d stale=%d" % (state["i"], state["done"], state["stale"])
    if state["first"] is not None:
        out += " first=" + state["first"]
    return out


def putwatch(name, n, start, step):
    """Puts awaiting their completion, one after the other, with a monitor of
    the channel on the same circuit: the order in which the library hands
    over events and completions is the order they came on the circuit."""
    chid = chan(name)
    seen = []  # ("e", value) and ("c", index) in arrival order
    taken = set()  # the puts whose completion said done
    state = {"i": 0, "done": 0, "data": None}
    finished = threading.Event()

    def _on_event(args):
        if args.status == dbr.ECA_NORMAL and args.raw_dbr:
            seen.append(("e", ctypes.c_double.from_address(args.raw_dbr).value))

    def _on_put(args):
        if args.status == dbr.ECA_NORMAL:
            state["done"] += 1
            taken.add(state["i"])
        seen.append(("c", state["i"]))
        state["i"] += 1
        if state["i"] >= n:
            finished.set()
        else:
            put_next(chid, state, start, step, on_put, finished)

    on_event = GET_CB(_on_event)
    on_put = PUT_CB(_on_put)
    evid = ctypes.c_void_p()
    if ca.libca.ca_create_subscription(dbr.DOUBLE, 1, chid, dbr.DBE_VALUE | dbr.DBE_ALARM,
                                       on_event, None, ctypes.byref(evid)) != dbr.ECA_NORMAL:
        return "subscription failed"
    ca.libca.ca_flush_io()
    pend_until(lambda: seen)
    put_next(chid, state, start, step, on_put, finished)
    pend_until(finished.is_set, 30 * TIMEOUT)
    ca.pend_event(0.2)
    ca.libca.ca_clear_subscription(evid)
    ca.libca.ca_flush_io()
    written = [f32(start + i * step) for i in range(state["i"])]
    events = [v for kind, v in seen if kind == "e"]
    # A device may give back the value written in other last bits of a float.
    tol = abs(step) * 1e-3
    older, first, floor = 0, None, None
    for kind, v in seen:
        if kind == "c":
            # A refused put completed nothing.
            if v in taken:
                floor = written[v]
        elif floor is not None and v < floor - tol:
            older += 1
            if first is None:
                first = "%s<%s" % (fmt(v), fmt(floor))
    # A completion whose own value had no event before it on the circuit.
    early, shown = 0, []
    for kind, v in seen:
        if kind == "e":
            shown.append(v)
        elif v in taken and not any(abs(x - written[v]) <= tol for x in shown):
            early += 1
    ordered = sorted(events)
    missing, lost = 0, None
    for i, w in enumerate(written):
        if i not in taken:
            continue
        k = bisect.bisect_left(ordered, w - tol)
        if k == len(ordered) or ordered[k] > w + tol:
            missing += 1
            if lost is None:
                at = seen.index(("c", i))
                lost = "%d:%s:[%s]" % (i, fmt(w), ",".join(
                    "%s%s" % (kind, fmt(v)) for kind, v in seen[max(0, at - 6):at + 4]))
    out = "puts=%d done=%d events=%d older=%d missing=%d early=%d" % (
        state["i"], state["done"], len(events), older, missing, early)
    if first is not None:
        out += " first=" + first
    if lost is not None:
        out += " lost=" + lost
    return out


# Not in pyepics's dbr: a put the server refused.
ECA_PUTFAIL = 160


def putflight(name, n, more, value):
    chid = chan(name)
    data, count = typed_data(dbr.DOUBLE, [value])
    state = {"sent": 0, "answered": 0, "after": None, "statuses": {}, "lost": None}
    sends = []

    def send():
        if ca.libca.ca_array_put_callback(dbr.DOUBLE, count, chid, data, on_put,
                                          None) == dbr.ECA_NORMAL:
            state["sent"] += 1
            sends.append(time.monotonic())

    def _on_put(args):
        state["answered"] += 1
        state["statuses"][args.status] = state["statuses"].get(args.status, 0) + 1
        if args.status not in (dbr.ECA_NORMAL, ECA_PUTFAIL) and state["lost"] is None:
            state["lost"] = time.monotonic()
        if args.status != dbr.ECA_NORMAL and state["after"] is None:
            state["after"] = 0
        if state["after"] is None or state["after"] < more:
            if state["after"] is not None:
                state["after"] += 1
            send()
            ca.libca.ca_flush_io()

    on_put = PUT_CB(_on_put)
    for _ in range(n):
        send()
    ca.libca.ca_flush_io()
    pend_until(lambda: state["answered"] >= state["sent"], 3 * TIMEOUT)
    st = state["statuses"]
    out = "statuses=%s sent=%d" % (",".join("%d:%d" % (k, st[k]) for k in sorted(st)),
                                    state["sent"])
    lost = state["lost"]
    if lost is not None:
        # A server ends its circuits early once its clients were quiet a
        # while: the gap tells whether this one was.
        times = [t for t in sends if lost - 1.5 <= t <= lost] + [lost]
        gap = max(b - a for a, b in zip(times, times[1:])) if len(times) > 1 else 1.5
        out += " lost=%.6f gap=%d" % (lost, gap * 1000)
    return out


class ContextLib:
    """libca called directly, for contexts of this module's own making (the
    library's contexts are per thread: pyepics's stays untouched)."""

    def __init__(self):
        lib = ctypes.CDLL(ca.libca._name)
        lib.ca_context_create.argtypes = [ctypes.c_int]
        lib.ca_context_destroy.argtypes = []
        lib.ca_create_channel.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p,
                                          ctypes.c_uint, ctypes.POINTER(ctypes.c_void_p)]
        lib.ca_pend_io.argtypes = [ctypes.c_double]
        lib.ca_array_put.argtypes = [ctypes.c_long, ctypes.c_ulong, ctypes.c_void_p,
                                     ctypes.c_void_p]
        lib.ca_array_get.argtypes = [ctypes.c_long, ctypes.c_ulong, ctypes.c_void_p,
                                     ctypes.c_void_p]
        lib.ca_clear_channel.argtypes = [ctypes.c_void_p]
        self.lib = lib

    def channel(self, name):
        chid = ctypes.c_void_p()
        if self.lib.ca_create_channel(name.encode(), None, None, 0,
                                      ctypes.byref(chid)) != dbr.ECA_NORMAL:
            return None
        # Without a connection callback, pend_io waits for the connection.
        return chid if self.lib.ca_pend_io(TIMEOUT) == dbr.ECA_NORMAL else None


repeater = []


def putclose(names, n, start, step, bound):
    """acctst's check of a context's rundown: what a context put before it
    was destroyed is what the next context reads. Each channel's rounds on a
    thread of their own, side by side."""
    own = ContextLib()
    lib = own.lib
    # Each context looks for a repeater and, finding none, tries to start one
    # as a program: one of its own here, for all of them.
    if not repeater:
        repeater.append(threading.Thread(target=ca.libca.caRepeaterThread, args=(None,), daemon=True))
        repeater[0].start()
    state = {"rounds": 0, "old": 0, "late": 0, "first": None, "error": None}
    guard = threading.Lock()

    def rounds(name):
        for i in range(n):
            written = start + i * step
            lib.ca_context_create(1)
            chid = own.channel(name)
            if chid is not None:
                value = ctypes.c_double(written)
                lib.ca_array_put(dbr.DOUBLE, 1, chid, ctypes.byref(value))
                lib.ca_clear_channel(chid)
            began = time.time()
            lib.ca_context_destroy()
            lib.ca_context_create(1)
            chid2 = own.channel(name)
            read = ctypes.c_double(float("nan"))
            ok = chid is not None and chid2 is not None and \
                lib.ca_array_get(dbr.DOUBLE, 1, chid2, ctypes.byref(read)) == dbr.ECA_NORMAL \
                and lib.ca_pend_io(TIMEOUT) == dbr.ECA_NORMAL
            answered = time.time() - began
            lib.ca_context_destroy()
            with guard:
                if not ok:
                    state["error"] = name
                    return
                state["rounds"] += 1
                if abs(read.value - f32(written)) <= abs(step) * 1e-3:
                    continue
                if answered >= bound:
                    state["late"] += 1
                    continue
                state["old"] += 1
                if state["first"] is None:
                    state["first"] = "%s:%d:%s:%s" % (name, i, fmt(read.value), fmt(written))

    workers = [threading.Thread(target=rounds, args=(name,)) for name in names]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    out = "rounds=%d old=%d late=%d" % (state["rounds"], state["old"], state["late"])
    if state["first"] is not None:
        out += " first=" + state["first"]
    if state["error"] is not None:
        out += " error=" + state["error"]
    return out


def caput(name, ftype, value, other=None, timed=False):
    """caput's own order: the put, then a get, flushed together (and a get
    of another channel behind them)."""
    chid = chan(name)
    other_chid = chan(other) if other is not None else None
    data, count = typed_data(ftype, [value])
    answers = []

    def reader(key):
        def _on_get(args):
            if args.status == dbr.ECA_NORMAL and args.raw_dbr:
                answers.append((key, fmt(ctypes.c_double.from_address(args.raw_dbr).value)))
            else:
                answers.append((key, "error%d" % args.status))
        return GET_CB(_on_get)

    on_get = reader(name)
    on_other = reader(other)
    if ca.libca.ca_array_put(ftype, count, chid, data) != dbr.ECA_NORMAL:
        return "put failed"
    if ca.libca.ca_array_get_callback(dbr.DOUBLE, 1, chid, on_get, None) != dbr.ECA_NORMAL:
        return "get failed"
    wanted = 1
    if other is not None:
        wanted = 2
        if ca.libca.ca_array_get_callback(dbr.DOUBLE, 1, other_chid, on_other,
                                          None) != dbr.ECA_NORMAL:
            return "get failed"
    ca.libca.ca_flush_io()
    flushed = time.monotonic()
    pend_until(lambda: len(answers) >= wanted)
    if len(answers) < wanted:
        return "timeout"
    mine = [v for k, v in answers if k == name][0]
    if timed:
        return "value=%s ms=%d" % (mine, (time.monotonic() - flushed) * 1000)
    if other is None:
        return "value=" + mine
    return "first=%s value=%s other=%s" % (answers[0][0], mine,
                                           [v for k, v in answers if k == other][0])


def putsub(name, ftype, value):
    chid = chan(name)
    data, count = typed_data(ftype, [value])
    events = []

    def _on_event(args):
        if args.status == dbr.ECA_NORMAL and args.raw_dbr:
            events.append(fmt(ctypes.c_double.from_address(args.raw_dbr).value))
        else:
            events.append("error%d" % args.status)

    on_event = GET_CB(_on_event)
    evid = ctypes.c_void_p()
    if ca.libca.ca_array_put(ftype, count, chid, data) != dbr.ECA_NORMAL:
        return "put failed"
    if ca.libca.ca_create_subscription(dbr.DOUBLE, 1, chid, dbr.DBE_VALUE | dbr.DBE_ALARM,
                                       on_event, None, ctypes.byref(evid)) != dbr.ECA_NORMAL:
        return "subscription failed"
    ca.libca.ca_flush_io()
    pend_until(lambda: events)
    ca.libca.ca_clear_subscription(evid)
    ca.libca.ca_flush_io()
    # The library may still be in the callback's way: it is kept until then.
    putsub_refs.append(on_event)
    return "first=" + events[0] if events else "timeout"


putsub_refs = []


def plainburst(names, n, base):
    chids = [chan(name) for name in names]
    got = {}

    def reader(key):
        def _on_get(args):
            if args.status == dbr.ECA_NORMAL and args.raw_dbr:
                got[key] = fmt(ctypes.c_double.from_address(args.raw_dbr).value)
            else:
                got[key] = "error%d" % args.status
            answered.append(time.time())
        return GET_CB(_on_get)

    answered = []
    readers = [reader(name) for name in names]
    for i in range(1, n + 1):
        for j, chid in enumerate(chids):
            data, count = typed_data(dbr.DOUBLE, [repr(float(base + j * 100000 + i))])
            if ca.libca.ca_array_put(dbr.DOUBLE, count, chid, data) != dbr.ECA_NORMAL:
                return "put failed"
    for chid, on_get in zip(chids, readers):
        if ca.libca.ca_array_get_callback(dbr.DOUBLE, 1, chid, on_get, None) != dbr.ECA_NORMAL:
            return "get failed"
    flushed = time.time()
    ca.libca.ca_flush_io()
    pend_until(lambda: len(got) == len(names))
    return "last=%s ms=%d" % (",".join(got.get(name, "timeout") for name in names),
                              (max(answered) - flushed) * 1e3 if answered else -1)


def run(words):
    op = words[0]
    if op == "connect":
        chid = chan(words[1], float(words[2]) if len(words) > 2 else TIMEOUT)
        acc = ("r" if ca.read_access(chid) else "-") + ("w" if ca.write_access(chid) else "-")
        return "native=%d count=%d access=%s" % (ca.field_type(chid), ca.element_count(chid), acc)
    if op == "get":
        chid = chan(words[1])
        ftype = int(words[2])
        count = int(words[3]) if len(words) > 3 else None
        try:
            md = ca.get_with_metadata(chid, ftype=ftype, count=count, timeout=TIMEOUT)
        except ca.ChannelAccessGetFailure as e:
            return "error=%d" % e.status
        if md is None:
            return "error=timeout"
        out = ["value=" + fmt(md.pop("value"))]
        md.pop("timestamp", None)
        for k in sorted(md):
            out.append("%s=%s" % (k, fmt(md[k])))
        return " ".join(out)
    if op == "getack":
        return get_special(words[1], DBR_STSACK_STRING)
    if op == "getclass":
        return get_special(words[1], DBR_CLASS_NAME)
    if op == "stamp":
        md = ca.get_with_metadata(chan(words[1]), ftype=dbr.TIME_DOUBLE, timeout=TIMEOUT)
        if md is None:
            return "error=timeout"
        return "stamp=%.9f" % md["timestamp"]
    if op == "putrange":
        words = ["putw", words[1], words[2]] + series(int(words[3]), float(words[4]),
                                                      float(words[5]))
        op = "putw"
    if op == "putseries":
        # Plain puts sent as fast as the library takes them, then flushed: a
        # client's flood.
        return send_puts(chan(words[1]), int(words[2]),
                         [[v] for v in series(int(words[3]), float(words[4]), float(words[5]))])
    if op == "put":
        return send_puts(chan(words[1]), int(words[2]), [words[3:]])
    if op == "putw":
        put_done.clear()
        sent = send_puts(chan(words[1]), int(words[2]), [words[3:]], put_cb)
        if sent != "ok":
            return sent
        pend_until(lambda: "status" in put_done)
        return "status=%s" % put_done.get("status", "timeout")
    if op == "pyput":
        return "ret=%s" % ca.put(chan(words[1]), float(words[2]), wait=True, timeout=TIMEOUT)
    if op == "putwget":
        # As caput -c: a put awaiting its completion, then a read of what
        # the channel shows.
        done = run(["putw"] + words[1:])
        return done + " " + run(["get", words[1], words[2]])
    if op == "putmany":
        awaited = words[2].startswith("w")
        return send_puts(chan(words[1]), int(words[2].lstrip("w")),
                         [words[4:]] * int(words[3]), many_cb if awaited else None)
    if op == "putseq":

        def seq_entry(value):
            entry = [value[0], time.time(), None, None]
            ref = ctypes.py_object(entry)
            seq.append(entry)
            seq_refs.append(ref)
            return ref

        return send_puts(chan(words[1]), int(words[2]),
                         [[v] for v in series(int(words[3]), float(words[4]), float(words[5]))],
                         seq_cb, seq_entry)
    if op == "seqdone":
        want = int(words[1])
        limit = float(words[2]) if len(words) > 2 else TIMEOUT
        pend_until(lambda: sum(e[2] is not None for e in seq) >= want, limit)
        done = [e for e in seq if e[2] is not None]
        return "done=%d puts=%s" % (len(done), ",".join(
            "%s:%s:%.3f" % (e[0], e[2], e[3]) if e[2] is not None else "%s:-:-" % e[0]
            for e in seq))
    if op == "putgets":
        return putgets(words[1], int(words[2]), float(words[3]), float(words[4]))
    if op == "putwatch":
        return putwatch(words[1], int(words[2]), float(words[3]), float(words[4]))
    if op == "putflight":
        return putflight(words[1], int(words[2]), int(words[3]), words[4])
    if op == "putclose":
        return putclose(words[1].split(","), int(words[2]), float(words[3]), float(words[4]),
                        float(words[5]) if len(words) > 5 else 0.5)
    if op == "caput":
        return caput(words[1], int(words[2]), words[3])
    if op == "caputms":
        return caput(words[1], int(words[2]), words[3], timed=True)
    if op == "putsub":
        return putsub(words[1], int(words[2]), words[3])
    if op == "plainburst":
        return plainburst(words[1].split(","), int(words[2]), int(words[3]))
    if op == "caputbeside":
        return caput(words[1], int(words[2]), words[3], words[4])
    if op == "completions":
        want = int(words[1])
        limit = float(words[2]) if len(words) > 2 else TIMEOUT
        pend_until(lambda: many_done["done"] >= want, limit)
        return "done=%d ok=%d" % (many_done["done"], many_done["ok"])
    if op == "statuses":
        return "statuses=" + ",".join("%d:%d" % (k, many_statuses[k]) for k in sorted(many_statuses))
    if op == "monitor":
        name = words[1]
        chid = chan(name)
        count = int(words[3]) if len(words) > 3 else 0
        received[name] = []

        def cb(value=None, **kw):
            with lock:
                received[name].append(fmt(value))

        mask = int(words[4]) if len(words) > 4 else None
        subs[name] = ca.create_subscription(chid, ftype=int(words[2]), callback=cb, count=count,
                                            mask=mask)
        return "ok"
    if op == "watch":
        key, name, mask = words[1], words[2], int(words[3])
        received[key] = []

        def seen(value=None, severity=None, status=None, timestamp=None, **kw):
            with lock:
                received[key].append("%s/%s/%s/%.6f" % (fmt(value), severity, status, timestamp))

        ftype = int(words[4]) if len(words) > 4 else dbr.TIME_DOUBLE
        subs[key] = ca.create_subscription(chan(name), ftype=ftype, callback=seen, mask=mask)
        return "ok"
    if op == "prewatch":
        key, name, mask = words[1], words[2], int(words[3])
        received[key] = []

        def seen_early(value=None, severity=None, status=None, timestamp=None, **kw):
            with lock:
                received[key].append("%s/%s/%s/%.6f" % (fmt(value), severity, status, timestamp))

        chid = ca.create_channel(name, connect=False, auto_cb=False)
        chans[name] = chid
        subs[key] = ca.create_subscription(chid, ftype=dbr.TIME_DOUBLE, callback=seen_early,
                                           mask=mask)
        return "ok"
    if op == "events":
        name, n = words[1], int(words[2])

        def enough():
            with lock:
                return len(received[name]) >= n

        pend_until(enough)
        with lock:
            vals = list(received[name])
        return "values=" + "|".join(vals)
    if op == "unmonitor":
        ca.clear_subscription(subs.pop(words[1])[2])
        ca.flush_io()
        return "ok"
    if op == "errors":
        want = int(words[1]) if len(words) > 1 else 0
        pend_until(lambda: len(exceptions) >= want)
        return "errors=" + ",".join(str(x) for x in exceptions)
    return "unknown command"


def main():
    ca.initialize_libca()
    ca.libca.ca_add_exception_event(on_exception, None)
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        try:
            reply = run(words)
        except Exception as e:  # reported to the test, which fails on it
            reply = "exception=%s" % str(e).replace("\n", " ")
        print(reply, flush=True)


if __name__ == "__main__":
    main()
