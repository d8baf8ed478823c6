// The model drawn as a graph: one box per object type listing its permissions, one arrow per relation
// from the type to each type its subjects may have. The layout comes from the layered algorithm.
import { useEffect, useState } from 'preact/hooks';
import { navigate } from '../router.js';
import { Loading, ErrorBox } from '../ui.jsx';

const CHAR = 7.4;
const LINE = 18;

function nodeSize(t) {
  const lines = [t.name, ...t.permissions.map((p) => `${p.name} = ${p.expr}`)];
  const width = Math.max(90, ...lines.map((l, i) => l.length * (i === 0 ? CHAR + 0.8 : CHAR) + 24));
  return { width: Math.min(width, 360), height: 30 + t.permissions.length * LINE };
}

async function layout(model) {
  const { default: ELK } = await import('elkjs/lib/elk.bundled.js');
  const elk = new ELK();
  const names = new Set(model.types.map((t) => t.name));
  const edges = [];
  for (const t of model.types) {
    for (const r of t.relations) {
      for (const target of r.targets) {
        if (!names.has(target.type)) continue;
        const text = r.name + (target.relation ? ` (#${target.relation})` : '') + (target.wildcard ? ' (*)' : '');
        edges.push({
          id: `e${edges.length}`,
          sources: [`n:${t.name}`],
          targets: [`n:${target.type}`],
          labels: [{ text, width: text.length * 6.4 + 6, height: 14 }],
        });
      }
    }
  }
  const graph = {
    id: 'root',
    layoutOptions: {
      'elk.algorithm': 'layered',
      'elk.direction': 'RIGHT',
      'elk.spacing.nodeNode': '36',
      'elk.layered.spacing.nodeNodeBetweenLayers': '90',
      'elk.edgeLabels.placement': 'CENTER',
      'elk.padding': '[top=16,left=16,bottom=16,right=16]',
    },
    children: model.types.map((t) => ({ id: `n:${t.name}`, ...nodeSize(t), type: t })),
    edges,
  };
  const out = await elk.layout(graph);
  return { ...out, byId: Object.fromEntries(model.types.map((t) => [`n:${t.name}`, t])) };
}

function edgePath(e) {
  const d = [];
  for (const s of e.sections ?? []) {
    d.push(`M${s.startPoint.x},${s.startPoint.y}`);
    for (const b of s.bendPoints ?? []) d.push(`L${b.x},${b.y}`);
    d.push(`L${s.endPoint.x},${s.endPoint.y}`);
  }
  return d.join(' ');
}

export function ModelGraph({ model }) {
  const [state, setState] = useState({ loading: true });
  useEffect(() => {
    let live = true;
    setState({ loading: true });
    layout(model).then(
      (g) => live && setState({ g }),
      (error) => live && setState({ error }),
    );
    return () => (live = false);
  }, [model]);
  if (state.loading) return <Loading what="Laying out the model" />;
  if (state.error) return <ErrorBox error={state.error} />;
  const g = state.g;
  if (!model.types.length) return <p class="notice">The manifest defines no object types yet.</p>;
  const open = (name) => navigate(`/ui/directory/objects/${encodeURIComponent(name)}`);
  return (
    <div class="graph">
      <svg
        width="100%"
        style={`max-width:${g.width}px`}
        viewBox={`0 0 ${g.width} ${g.height}`}
        role="group"
        aria-label={`Model graph: ${model.types.length} object types`}
        data-testid="model-graph"
      >
        <defs>
          <marker id="arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" orient="auto-start-reverse">
            <path d="M 0 0 L 10 5 L 0 10 z" />
          </marker>
        </defs>
        {g.edges.map((e) => (
          <g class="edge" aria-hidden="true">
            <path d={edgePath(e)} marker-end="url(#arrow)" />
            {(e.labels ?? []).map((l) => (
              <text x={l.x + 3} y={l.y + 11}>
                {l.text}
              </text>
            ))}
          </g>
        ))}
        {g.children.map((n) => {
          const t = g.byId[n.id];
          const rels = t.relations.map((r) => `${r.name}: ${r.expr}`).join('; ');
          const perms = t.permissions.map((p) => `${p.name} = ${p.expr}`).join('; ');
          return (
            // SVG attributes keep their case: "tabindex" as HTML writes it, so the type is focusable.
            <g
              class="node"
              data-type={t.name}
              transform={`translate(${n.x},${n.y})`}
              tabindex="0"
              role="link"
              aria-label={`Type ${t.name}. Relations: ${rels || 'none'}. Permissions: ${perms || 'none'}. Opens its objects.`}
              onClick={() => open(t.name)}
              onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), open(t.name))}
            >
              <title>{`${t.name}\n${rels}\n${perms}`}</title>
              <rect width={n.width} height={n.height} rx="6" />
              <text class="title" x="12" y="20">
                {t.name}
              </text>
              {t.permissions.map((p, i) => (
                <text class="perm" x="12" y={40 + i * LINE}>
                  {`${p.name} = ${p.expr}`}
                </text>
              ))}
            </g>
          );
        })}
      </svg>
    </div>
  );
}
