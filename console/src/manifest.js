// Reads a directory manifest (YAML) into the types, relations and permissions the model view draws.
import { parse, parseDocument } from 'yaml';

// "user | group#member | user:*" → [{type: "user"}, {type: "group", relation: "member"}, {type: "user", wildcard: true}]
export function relationTargets(expr) {
  return String(expr ?? '')
    .split('|')
    .map((s) => s.trim())
    .filter(Boolean)
    .map((s) => {
      const [type, rel] = s.split('#');
      if (type.endsWith(':*')) return { type: type.slice(0, -2), wildcard: true };
      return rel ? { type, relation: rel } : { type };
    });
}

// Answers {types: [{name, relations: [{name, expr, targets}], permissions: [{name, expr}]}]}; throws
// on text that is not YAML or not a mapping.
export function readManifest(text) {
  const doc = parse(text || '') ?? {};
  if (typeof doc !== 'object' || Array.isArray(doc)) throw new Error('the manifest is not a YAML mapping');
  const types = [];
  for (const [name, def] of Object.entries(doc.types ?? {})) {
    const relations = Object.entries(def?.relations ?? {}).map(([rel, expr]) => ({
      name: rel,
      expr: String(expr ?? ''),
      targets: relationTargets(expr),
    }));
    const permissions = Object.entries(def?.permissions ?? {}).map(([perm, expr]) => ({ name: perm, expr: String(expr ?? '') }));
    types.push({ name, relations, permissions });
  }
  return { types };
}

// The line (1-based) of `text` that a server's manifest error is about, or 0: the line it names
// ("line 7"), else the line of the relation or permission it names ('document:owner'), else the line
// of the object type it names.
export function errorLine(message, text = '') {
  const msg = message || '';
  const m = /\bline[: ]+(\d+)/i.exec(msg);
  if (m) return Number(m[1]);
  const lines = text.split('\n');
  const keyLine = (key, indent, from = 0, to = lines.length) => {
    for (let i = from; i < to; i++) {
      const l = lines[i];
      const lead = l.length - l.trimStart().length;
      if (lead === indent || indent < 0) {
        const k = l.trim().replace(/^["']|["']?\s*:.*$/g, '');
        if (k === key && /:/.test(l)) return i;
      }
    }
    return -1;
  };
  const typeLine = (type) => {
    const types = lines.findIndex((l) => /^types\s*:/.test(l));
    if (types < 0) return -1;
    for (let i = types + 1; i < lines.length; i++) {
      if (/^\S/.test(lines[i])) break;
      if (lines[i].trim().replace(/\s*:.*$/, '') === type) return i;
    }
    return -1;
  };
  const rel = /'([\w.-]+):([\w.-]+)'/.exec(msg);
  if (rel) {
    const t = typeLine(rel[1]);
    if (t >= 0) {
      let end = t + 1;
      const indent = lines[t].length - lines[t].trimStart().length;
      while (end < lines.length && (!lines[end].trim() || lines[end].length - lines[end].trimStart().length > indent)) end++;
      const r = keyLine(rel[2], -1, t + 1, end);
      if (r >= 0) return r + 1;
      return t + 1;
    }
  }
  const type = /object type '([\w.-]+)'/.exec(msg);
  if (type && typeLine(type[1]) >= 0) return typeLine(type[1]) + 1;
  return 0;
}

// The first syntax error of YAML text as {line (1-based), message}, or null. The server's parser
// notices some mistakes only at the next token, often a line later (a key without its colon); the
// editor's parser names the line the mistake is on.
export function yamlSyntaxError(text) {
  const e = parseDocument(text || '', { prettyErrors: true }).errors[0];
  if (!e || !e.linePos) return null;
  return { line: e.linePos[0].line, message: e.message.split('\n')[0].replace(/ at line \d+, column \d+:?$/, '') };
}

// A YAML syntax error as the server words it ("error at line 8, column 12: illegal map value").
export function isServerSyntaxError(message) {
  return /\berror at line \d+, column \d+/.test(message || '');
}
