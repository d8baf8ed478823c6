// Reads a directory manifest (YAML) into the types, relations and permissions the model view draws.
import { parse } from 'yaml';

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

// The line (1-based) a server's manifest error names, or 0.
export function errorLine(message) {
  const m = /\bline[: ]+(\d+)/i.exec(message || '') || /(?:^|[\s(\[])(\d+):\d+(?:[\s)\]:]|$)/.exec(message || '');
  return m ? Number(m[1]) : 0;
}
