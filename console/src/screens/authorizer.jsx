// The authorizer: the loaded policies with their source, and the Is and Query evaluators with their
// input, result and explanation.
import { useState } from 'preact/hooks';
import { parseJSON } from '../api.js';
import { Decision, ErrorBox, Field, Json, Loading, Tabs, useAction, useLoad } from '../ui.jsx';

const IDENTITY_TYPES = ['IDENTITY_TYPE_NONE', 'IDENTITY_TYPE_SUB', 'IDENTITY_TYPE_JWT', 'IDENTITY_TYPE_MANUAL'];
const TRACE_LEVELS = [
  ['TRACE_LEVEL_OFF', 'off'],
  ['TRACE_LEVEL_NOTES', 'notes'],
  ['TRACE_LEVEL_FAILS', 'failures'],
  ['TRACE_LEVEL_FULL', 'full'],
];

function Policies({ client }) {
  const list = useLoad(() => client.call('authorizer', 'GET', '/api/v2/policies'), [client]);
  const [selected, setSelected] = useState('');
  const source = useLoad(
    () => (selected ? client.call('authorizer', 'GET', `/api/v2/policies/${selected.split('/').map(encodeURIComponent).join('/')}`) : Promise.resolve(null)),
    [client, selected],
  );
  const modules = list.data?.result ?? [];
  return (
    <section class="split" aria-label="Policies">
      <div class="stack">
        <h2>Loaded policies</h2>
        {list.loading ? <Loading what="Loading the policies" /> : null}
        <ErrorBox error={list.error} />
        <ul class="nav" aria-label="Policy modules">
          {modules.map((m) => (
            <li>
              <a
                href="#"
                aria-current={m.id === selected ? 'true' : undefined}
                onClick={(e) => {
                  e.preventDefault();
                  setSelected(m.id);
                }}
              >
                <strong>{m.package_path || m.id}</strong>
                <br />
                <span class="notice">{m.id}</span>
              </a>
            </li>
          ))}
          {!list.loading && !modules.length ? <li class="notice">No policy is loaded.</li> : null}
        </ul>
      </div>
      <div class="stack">
        <h2>Source</h2>
        {selected && source.loading ? <Loading what="Loading the source" /> : null}
        <ErrorBox error={source.error} />
        {source.data?.result ? (
          <pre class="json" tabIndex={0} aria-label={`Source of ${selected}`} data-testid="policy-source">
            {source.data.result.raw}
          </pre>
        ) : (
          <p class="notice">Choose a policy to see its source.</p>
        )}
      </div>
    </section>
  );
}

function IdentityFields({ value, onChange }) {
  return (
    <div class="row">
      <Field label="Identity type">
        <select name="identityType" value={value.type} onChange={(e) => onChange({ ...value, type: e.currentTarget.value })}>
          {IDENTITY_TYPES.map((t) => (
            <option value={t}>{t.replace('IDENTITY_TYPE_', '').toLowerCase()}</option>
          ))}
        </select>
      </Field>
      <Field label="Identity">
        <input name="identity" value={value.identity} onInput={(e) => onChange({ ...value, identity: e.currentTarget.value })} />
      </Field>
    </div>
  );
}

// The trace as the engine prints it for people: one line per step, indented by depth.
function Explanation({ result }) {
  if (!result) return null;
  if (result.trace_summary && result.trace_summary.length)
    return (
      <pre class="json" tabIndex={0} aria-label="Explanation">
        {result.trace_summary.join('\n')}
      </pre>
    );
  return <p class="notice">No explanation was asked for.</p>;
}

function IsEvaluator({ client }) {
  const [identity, setIdentity] = useState({ type: 'IDENTITY_TYPE_MANUAL', identity: 'alice' });
  const [path, setPath] = useState('hello');
  const [decisions, setDecisions] = useState('allowed');
  const [resource, setResource] = useState('{\n  "owner": "bob",\n  "public": true\n}');
  const [explain, setExplain] = useState(false);
  const is = useAction(async () => {
    const names = decisions.split(',').map((d) => d.trim()).filter(Boolean);
    const resource_context = parseJSON(resource, 'The resource context');
    const req = { identity_context: identity, policy_context: { path, decisions: names }, resource_context };
    const answer = await client.call('authorizer', 'POST', '/api/v2/authz/is', { body: req });
    let explanation;
    if (explain) {
      // The same decisions as a traced query over the same contexts.
      const query = names.map((n) => `${n.replace(/\W/g, '_')} = data.${path}.${n}`).join('; ');
      explanation = await client.call('authorizer', 'POST', '/api/v2/authz/query', {
        body: { ...req, query, options: { trace: 'TRACE_LEVEL_NOTES', trace_summary: true } },
      });
    }
    return { answer, explanation };
  });
  return (
    <div class="split">
      <form
        class="stack"
        aria-label="Is request"
        onSubmit={(e) => {
          e.preventDefault();
          is.run();
        }}
      >
        <IdentityFields value={identity} onChange={setIdentity} />
        <div class="row">
          <Field label="Policy path">
            <input name="policyPath" value={path} onInput={(e) => setPath(e.currentTarget.value)} />
          </Field>
          <Field label="Decisions (comma-separated)">
            <input name="decisions" value={decisions} onInput={(e) => setDecisions(e.currentTarget.value)} />
          </Field>
        </div>
        <Field label="Resource context (JSON)">
          <textarea class="code" name="resourceContext" value={resource} onInput={(e) => setResource(e.currentTarget.value)} />
        </Field>
        <label class="check">
          <input type="checkbox" checked={explain} onChange={(e) => setExplain(e.currentTarget.checked)} />
          Explain the decisions
        </label>
        <div class="row">
          <button class="primary" type="submit" disabled={is.busy}>
            Evaluate
          </button>
        </div>
      </form>
      <section class="stack" aria-live="polite" aria-label="Is result">
        <h3>Result</h3>
        {is.busy ? <Loading what="Evaluating" /> : null}
        <ErrorBox error={is.error} />
        {is.result ? (
          <>
            <table data-testid="is-result">
              <tbody>
                {(is.result.answer.decisions ?? []).map((d) => (
                  <tr>
                    <th scope="row">{d.decision}</th>
                    <td>
                      <Decision value={Boolean(d.is ?? d.ise)} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
            {explain ? (
              <>
                <h3>Explanation</h3>
                <Explanation result={is.result.explanation} />
              </>
            ) : null}
          </>
        ) : null}
      </section>
    </div>
  );
}

function QueryEvaluator({ client }) {
  const [query, setQuery] = useState('x = data.hello.allowed');
  const [input, setInput] = useState('{}');
  const [identity, setIdentity] = useState({ type: 'IDENTITY_TYPE_NONE', identity: '' });
  const [trace, setTrace] = useState('TRACE_LEVEL_OFF');
  const run = useAction(async () => {
    if (input.trim()) parseJSON(input, 'The input');
    // A traced query also asks for the trace as text, which is what the explanation shows.
    const traced = trace !== 'TRACE_LEVEL_OFF';
    const body = { query, input: input.trim(), identity_context: identity, options: { trace, trace_summary: traced } };
    return client.call('authorizer', 'POST', '/api/v2/authz/query', { body });
  });
  return (
    <div class="split">
      <form
        class="stack"
        aria-label="Query request"
        onSubmit={(e) => {
          e.preventDefault();
          run.run();
        }}
      >
        <Field label="Query">
          <textarea class="code" name="query" rows={3} value={query} onInput={(e) => setQuery(e.currentTarget.value)} />
        </Field>
        <Field label="Input (JSON)">
          <textarea class="code" name="input" value={input} onInput={(e) => setInput(e.currentTarget.value)} />
        </Field>
        <IdentityFields value={identity} onChange={setIdentity} />
        <div class="row">
          <Field label="Trace">
            <select name="trace" value={trace} onChange={(e) => setTrace(e.currentTarget.value)}>
              {TRACE_LEVELS.map(([v, l]) => (
                <option value={v}>{l}</option>
              ))}
            </select>
          </Field>
        </div>
        <div class="row">
          <button class="primary" type="submit" disabled={run.busy}>
            Run query
          </button>
        </div>
      </form>
      <section class="stack" aria-live="polite" aria-label="Query result">
        <h3>Result</h3>
        {run.busy ? <Loading what="Evaluating" /> : null}
        <ErrorBox error={run.error} />
        {run.result ? (
          <>
            <Json value={run.result.response} label="Query result" />
            <h3>Explanation</h3>
            <Explanation result={run.result} />
          </>
        ) : null}
      </section>
    </div>
  );
}

export function AuthorizerScreen({ client, config }) {
  const [tab, setTab] = useState('policies');
  if (!config.authorizerServiceUrl) {
    return (
      <div class="stack">
        <h1>Authorizer</h1>
        <p class="notice">This server has no authorizer configured.</p>
      </div>
    );
  }
  return (
    <div class="stack">
      <h1>Authorizer</h1>
      <Tabs
        tabs={[
          { id: 'policies', label: 'Policies' },
          { id: 'is', label: 'Is' },
          { id: 'query', label: 'Query' },
        ]}
        value={tab}
        onChange={setTab}
        label="Authorizer"
      />
      <div role="tabpanel" aria-labelledby={`tab-${tab}`}>
        {tab === 'policies' ? <Policies client={client} /> : tab === 'is' ? <IsEvaluator client={client} /> : <QueryEvaluator client={client} />}
      </div>
    </div>
  );
}
