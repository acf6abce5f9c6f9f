// A stand-in for the core and the shell on the far side of the page channel: it reads the same
// command metadata and window configuration the program is built from, and the list of commands
// the real core has a body for; it refuses what the shell and the core refuse (an ungranted
// command, arguments the core cannot read, a command without a body) and answers the rest with a
// value of the command's declared result type, or with what a test set for that command (which
// gives the command a body).
import { readFileSync } from "node:fs";

const metadata = JSON.parse(readFileSync(process.env.VORSALINE_METADATA, "utf8"));
export const realCoreCommands = JSON.parse(readFileSync(process.env.VORSALINE_AVAILABLE_COMMANDS, "utf8"));
const config = JSON.parse(readFileSync(new URL("../app-config.json", import.meta.url), "utf8"));

export const commandsByName = new Map(metadata.commands.map((c) => [c.name, c]));
const typesByName = new Map(metadata.types.map((t) => [t.name, t]));
export { metadata, config };

const integers = { u16: [0, 65535], u32: [0, 4294967295], u64: [0, Number.MAX_SAFE_INTEGER], usize: [0, Number.MAX_SAFE_INTEGER],
  i32: [-2147483648, 2147483647], i64: [Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER] };

function describe(v) {
  if (v === null) return "null";
  if (Array.isArray(v)) return "sequence";
  return { string: "string", boolean: "boolean", number: "number", object: "map" }[typeof v] ?? typeof v;
}

// The reason a value does not fit a type, or null when it does.
export function mismatch(value, type) {
  if ("primitive" in type) {
    const p = type.primitive;
    if (p === "string") return typeof value === "string" ? null : `invalid type: ${describe(value)}, expected a string`;
    if (p === "bool") return typeof value === "boolean" ? null : `invalid type: ${describe(value)}, expected a boolean`;
    if (typeof value !== "number") return `invalid type: ${describe(value)}, expected ${p}`;
    if (p in integers) {
      const [min, max] = integers[p];
      if (!Number.isInteger(value) || value < min || value > max) return `invalid value: ${value} is out of range for ${p}`;
    }
    return null;
  }
  if ("optional" in type) return value === null || value === undefined ? null : mismatch(value, type.optional);
  if ("unit" in type) return value === null ? null : `invalid type: ${describe(value)}, expected unit`;
  if ("list" in type) {
    if (!Array.isArray(value)) return `invalid type: ${describe(value)}, expected a sequence`;
    for (const item of value) {
      const m = mismatch(item, type.list);
      if (m) return m;
    }
    return null;
  }
  if ("map" in type) {
    if (describe(value) !== "map") return `invalid type: ${describe(value)}, expected a map`;
    for (const item of Object.values(value)) {
      const m = mismatch(item, type.map);
      if (m) return m;
    }
    return null;
  }
  const named = typesByName.get(type.reference);
  if (named.alias) return mismatch(value, named.alias);
  const fields = (obj, list) => {
    if (describe(obj) !== "map") return `invalid type: ${describe(obj)}, expected ${named.name}`;
    for (const f of list) {
      if (!(f.name in obj)) {
        if (f.optional || "optional" in f.type) continue;
        return `missing field \`${f.name}\``;
      }
      const m = mismatch(obj[f.name], f.type);
      if (m) return m;
    }
    return null;
  };
  if (named.record) return fields(value, named.record);
  const e = named.enumeration;
  if (e.tagging === "internal") {
    const v = e.variants.find((x) => x.name === value?.[e.tag]);
    return v ? fields(value, v.fields) : `unknown variant of ${named.name}`;
  }
  if (typeof value === "string") return e.variants.some((v) => v.name === value && v.fields.length === 0) ? null : `unknown variant of ${named.name}`;
  const key = value && typeof value === "object" ? Object.keys(value)[0] : undefined;
  const v = e.variants.find((x) => x.name === key && x.fields.length > 0);
  return v ? fields(value[key], v.fields) : `unknown variant of ${named.name}`;
}

// A value of the type, built from the declarations alone.
export function sample(type) {
  if ("primitive" in type) return type.primitive === "string" ? "text" : type.primitive === "bool" ? false : 1;
  if ("optional" in type || "unit" in type) return null;
  if ("list" in type) return [sample(type.list)];
  if ("map" in type) return { key: sample(type.map) };
  const named = typesByName.get(type.reference);
  if (named.alias) return sample(named.alias);
  const fields = (list) => Object.fromEntries(list.map((f) => [f.name, sample(f.type)]));
  if (named.record) return fields(named.record);
  const e = named.enumeration;
  const v = e.variants[0];
  if (e.tagging === "internal") return { [e.tag]: v.name, ...fields(v.fields) };
  return v.fields.length === 0 ? v.name : { [v.name]: fields(v.fields) };
}

export function grantOf(label) {
  const w = config.windows.find((x) => x.label === label);
  if (!w) return null;
  const commands = w.commands === "all" ? new Set(commandsByName.keys()) : new Set(w.commands);
  return { commands, shell: new Set(w.shell), emits: new Set(w.emits), listens: new Set(w.listens) };
}

// A test's answer, given at once or later (a promise, for answers the test holds back).
function settle(id, answer) {
  return answer instanceof Promise ? answer.then((a) => ({ id, ...a })) : { id, ...answer };
}

export class MockCore {
  constructor() {
    this.calls = []; // every message a page sent, with its window label
    this.emitted = []; // events the pages sent that the shell let through
    this.answers = new Map(); // command or "shell:<facility>" -> (args) => {ok, value} | {ok: false, error}
    this.pages = new Map(); // label -> page
    this.available = new Set(realCoreCommands); // commands with a body, besides those answered
    this.locale = null; // the system locale the shell reports
  }

  hasBody(command) {
    return this.available.has(command) || this.answers.has(command);
  }

  // The calls of one command so far, as their arguments.
  callsOf(command) {
    return this.calls.filter((c) => c.cmd === command).map((c) => c.args);
  }

  answer(command, fn) {
    this.answers.set(command, fn);
  }

  // What the shell would answer (or a promise of it); null for a message that gets no answer.
  handle(label, text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return null;
    }
    this.calls.push({ label, ...message });
    const { id, cmd, args } = message;
    const grant = grantOf(label);
    const refuse = (error) => ({ id, ok: false, error });
    if (typeof args !== "object" || args === null || Array.isArray(args)) return refuse(`invalid args for command ${cmd}: expected an object`);
    if (cmd.startsWith("shell:")) {
      const facility = cmd.slice(6);
      if (!grant?.shell.has(facility)) return refuse(`Command ${cmd} not allowed for window ${label}`);
      const custom = this.answers.get(cmd);
      if (custom) return settle(id, custom(args));
      if (facility === "emit") {
        if (!grant.emits.has(args.event)) return refuse(`Event ${args.event} not allowed for window ${label}`);
        this.emitted.push({ label, ...args });
      }
      if (facility === "available_commands")
        return { id, ok: true, value: metadata.commands.map((c) => c.name).filter((n) => this.hasBody(n)) };
      if (facility === "os_info") return { id, ok: true, value: { platform: "linux", version: "6.1.0", arch: "x86_64", locale: this.locale } };
      return { id, ok: true, value: null };
    }
    const command = commandsByName.get(cmd);
    if (!command) return refuse(`${cmd} is not a command of the table`);
    if (!grant?.commands.has(cmd)) return refuse(`Command ${cmd} not allowed for window ${label}`);
    for (const p of command.parameters) {
      if (!(p.key in args)) {
        if ("optional" in p.type) continue;
        return refuse(`invalid args \`${p.key}\` for command \`${cmd}\`: command ${cmd} missing required key ${p.key}`);
      }
      const m = mismatch(args[p.key], p.type);
      if (m) return refuse(`invalid args \`${p.key}\` for command \`${cmd}\`: ${m}`);
    }
    const custom = this.answers.get(cmd);
    if (custom) return settle(id, custom(args));
    if (!this.available.has(cmd)) return refuse(`Command ${cmd} is not available in this build yet`);
    return { id, ok: true, value: command.result.kind === "none" ? null : sample(command.result.type) };
  }

  // Sends an event as the shell does: only to the windows granted to receive it.
  async send(event, payload, labels = [...this.pages.keys()]) {
    for (const label of labels) {
      if (!grantOf(label)?.listens.has(event)) continue;
      const page = this.pages.get(label);
      if (page) await page.evaluate((m) => window.__vorsalineEvent(m), { event, payload });
    }
  }
}
