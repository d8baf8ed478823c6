// Test host for policy modules: instantiates a module, answers its "env" imports (memory, the five
// built-in dispatchers, abort and println), and drives its exports as a request file asks.
//
//   node host.js <module.wasm> <request.json>
//
// The request: {"memoryPages": N, "calls": [call...], "hostBuiltins": {name: "echo" | "concat" | ...}}.
// A call: {"fn": export name, "args": [arg...], "ret": "value" | "i32" | "cstring" | "void", "repeat": N
// (optional: run N times and add "ns", the mean nanoseconds per call)}; an arg is
// {"value": text} (parsed with pexo_value_parse; "undefined" passes 0), {"json": text} (parsed with
// pexo_json_parse), {"i32": n}, {"i64": "n"}, {"str": text} (its bytes in memory: address, length)
// or {"cstr": text} (the address of its zero-terminated bytes), or {"result": i}: the number call i
// returned (i before this call, in the same instance: no abort or trap in between), or
// {"heapTop": true}: the heap's top once the arguments before it are in memory.
// A value result is printed with pexo_value_dump. The answer on standard output is one JSON array
// with, per call, {"value": text} | {"undefined": true} | {"i32": n} | {"cstring": text} | {} (void)
// | {"abort": message} | {"error": message}. After an abort or a trap the module is instantiated anew.
//
// With "driver": true in the request, a built-in that "hostBuiltins" does not name is answered by the
// program that started the host: the host writes {"name": built-in, "args": [value text...]} as one
// line to file descriptor 3 and reads one line back from file descriptor 4, {"value": text} (parsed
// with pexo_value_parse), {"undefined": true} or {"abort": message} (the evaluation aborts).
'use strict';
const fs = require('fs');

const kRequests = 3;
const kAnswers = 4;

// One exchange with the driver, synchronously: the module waits for the built-in's result.
function askDriver(name, args) {
  const line = Buffer.from(JSON.stringify({ name, args }) + '\n', 'utf8');
  for (let off = 0; off < line.length; ) off += fs.writeSync(kRequests, line, off, line.length - off);
  const chunks = [];
  const buf = Buffer.alloc(65536);
  for (;;) {
    const n = fs.readSync(kAnswers, buf, 0, buf.length, null);
    if (n === 0) throw new Error('host: the driver closed its answers');
    chunks.push(Buffer.from(buf.subarray(0, n)));
    if (buf[n - 1] === 10) break;
  }
  return JSON.parse(Buffer.concat(chunks).toString('utf8'));
}

class Abort extends Error {}

const hostFunctions = {
  // Host built-ins the tests route through the dispatchers, on JSON values.
  echo: (...args) => (args.length === 1 ? args[0] : args),
  concat: (...args) => args.map(String).join(''),
  count: (a) => (Array.isArray(a) ? a.length : Object.keys(a).length),
};

function instantiate(bytes, request) {
  const module = new WebAssembly.Module(bytes);
  let inst = null;
  let memory = null;
  const needsMemory = WebAssembly.Module.imports(module).some((i) => i.module === 'env' && i.name === 'memory');
  if (needsMemory) memory = new WebAssembly.Memory({ initial: request.memoryPages || 2 });
  const mem = () => (memory ? memory : inst.exports.memory);
  const cstring = (addr) => {
    const b = new Uint8Array(mem().buffer);
    let end = addr;
    while (b[end] !== 0) end++;
    return Buffer.from(b.subarray(addr, end)).toString('utf8');
  };
  const writeBytes = (buf) => {
    const addr = inst.exports.pexo_malloc(buf.length + 1);
    const b = new Uint8Array(mem().buffer);
    b.set(buf, addr);
    b[addr + buf.length] = 0;
    return addr;
  };
  const toJS = (addr) => (addr === 0 ? undefined : JSON.parse(cstring(inst.exports.pexo_json_dump(addr))));
  const fromJS = (v) => {
    if (v === undefined) return 0;
    const buf = Buffer.from(JSON.stringify(v), 'utf8');
    return inst.exports.pexo_json_parse(writeBytes(buf), buf.length);
  };
  // The id to name map comes from the module's own "builtins" export when it has one.
  let byId = null;
  const dispatch = (id, _ctx, ...args) => {
    if (byId === null) {
      byId = {};
      if (inst.exports.builtins) {
        const table = toJS(inst.exports.builtins());
        for (const [name, i] of Object.entries(table)) byId[i] = name;
      }
    }
    const name = byId[id];
    const impl = name && request.hostBuiltins && hostFunctions[request.hostBuiltins[name]];
    if (impl) return fromJS(impl(...args.map(toJS)));
    if (!name || !request.driver) throw new Abort(`host: no built-in with id ${id}`);
    const answer = askDriver(name, args.map((a) => cstring(inst.exports.pexo_value_dump(a))));
    if ('abort' in answer) throw new Abort(answer.abort);
    if (!('value' in answer)) return 0;
    const text = Buffer.from(answer.value, 'utf8');
    const addr = inst.exports.pexo_value_parse(writeBytes(text), text.length);
    if (addr === 0) throw new Error(`host: the result of ${name} does not parse: ${answer.value}`);
    return addr;
  };
  const env = {
    pexo_builtin0: (id, ctx) => dispatch(id, ctx),
    pexo_builtin1: (id, ctx, a) => dispatch(id, ctx, a),
    pexo_builtin2: (id, ctx, a, b) => dispatch(id, ctx, a, b),
    pexo_builtin3: (id, ctx, a, b, c) => dispatch(id, ctx, a, b, c),
    pexo_builtin4: (id, ctx, a, b, c, d) => dispatch(id, ctx, a, b, c, d),
    pexo_abort: (addr) => {
      throw new Abort(cstring(addr));
    },
    pexo_println: (addr) => {
      process.stderr.write(cstring(addr) + '\n');
    },
  };
  if (memory) env.memory = memory;
  inst = new WebAssembly.Instance(module, { env });
  // The runtime on its own has no start function: its heap starts at the exported heap base.
  if (inst.exports.pexo_malloc_init && inst.exports.__heap_base) {
    inst.exports.pexo_malloc_init(inst.exports.__heap_base.value);
  }
  return { inst, cstring, writeBytes };
}

function runCall(h, call, results) {
  const ex = h.inst.exports;
  const fn = ex[call.fn];
  if (typeof fn !== 'function') return { error: `no exported function ${call.fn}` };
  const args = [];
  for (const a of call.args || []) {
    if ('value' in a || 'json' in a) {
      const text = 'value' in a ? a.value : a.json;
      if (text === 'undefined') {
        args.push(0);
        continue;
      }
      const buf = Buffer.from(text, 'utf8');
      const addr = ('value' in a ? ex.pexo_value_parse : ex.pexo_json_parse)(h.writeBytes(buf), buf.length);
      if (addr === 0) return { error: `argument does not parse: ${text}` };
      args.push(addr);
    } else if ('i32' in a) {
      args.push(a.i32);
    } else if ('i64' in a) {
      args.push(BigInt(a.i64));
    } else if ('str' in a) {
      const buf = Buffer.from(a.str, 'utf8');
      args.push(h.writeBytes(buf), buf.length);
    } else if ('cstr' in a) {
      args.push(h.writeBytes(Buffer.from(a.cstr, 'utf8')));
    } else if ('heapTop' in a) {
      args.push(ex.pexo_heap_ptr_get());
    } else if ('result' in a) {
      if (results[a.result] === undefined) return { error: `no result of call ${a.result} in this instance` };
      args.push(results[a.result]);
    }
  }
  let r;
  let ns;
  if (call.repeat > 0) {
    // Timing: the call runs `repeat` times, the heap returned to its state before each run; the
    // outcome of the last run is reported with the mean time per call.
    const top = ex.pexo_heap_ptr_get();
    const start = process.hrtime.bigint();
    for (let i = 0; i < call.repeat; i++) {
      ex.pexo_heap_ptr_set(top);
      r = fn(...args);
    }
    ns = Number(process.hrtime.bigint() - start) / call.repeat;
  } else {
    r = fn(...args);
  }
  results[results.length - 1] = r;
  const o = outcome(h, call, r);
  if (ns !== undefined) o.ns = ns;
  return o;
}

function outcome(h, call, r) {
  const ex = h.inst.exports;
  switch (call.ret || 'value') {
    case 'value':
      return r === 0 ? { undefined: true } : { value: h.cstring(ex.pexo_value_dump(r)) };
    case 'i32':
      return { i32: r };
    case 'cstring':
      return { cstring: h.cstring(r) };
    default:
      return {};
  }
}

function main() {
  const [modulePath, requestPath] = process.argv.slice(2);
  const bytes = fs.readFileSync(modulePath);
  const request = JSON.parse(fs.readFileSync(requestPath, 'utf8'));
  const out = [];
  let h = instantiate(bytes, request);
  let results = [];
  for (const call of request.calls) {
    results.push(undefined);
    try {
      out.push(runCall(h, call, results));
    } catch (e) {
      out.push(e instanceof Abort ? { abort: e.message } : { error: String(e && e.message ? e.message : e) });
      h = instantiate(bytes, request);
      results = results.map(() => undefined);
    }
  }
  process.stdout.write(JSON.stringify(out));
}

main();
