// Check: may this subject have this relation or permission on this object? With the trace when asked.
import { useState } from 'preact/hooks';
import { Decision, ErrorBox, Field, Json, Loading, useAction } from '../ui.jsx';

const FIELDS = [
  ['subject_type', 'Subject type', 'user'],
  ['subject_id', 'Subject id', 'alice'],
  ['relation', 'Relation or permission', 'can_read'],
  ['object_type', 'Object type', 'document'],
  ['object_id', 'Object id', 'plan'],
];

export function CheckScreen({ client }) {
  const [req, setReq] = useState(Object.fromEntries(FIELDS.map(([k]) => [k, ''])));
  const [trace, setTrace] = useState(false);
  const check = useAction(() => client.check({ ...req, trace }));
  return (
    <div class="stack">
      <h1>Check</h1>
      <form
        class="stack"
        onSubmit={(e) => {
          e.preventDefault();
          check.run();
        }}
      >
        <div class="row">
          {FIELDS.map(([k, label, example]) => (
            <Field label={label}>
              <input name={k} value={req[k]} placeholder={example} required onInput={(e) => setReq({ ...req, [k]: e.currentTarget.value })} />
            </Field>
          ))}
        </div>
        <label class="check">
          <input type="checkbox" name="trace" checked={trace} onChange={(e) => setTrace(e.currentTarget.checked)} />
          Show the trace
        </label>
        <div class="row">
          <button class="primary" type="submit" disabled={check.busy}>
            Check
          </button>
        </div>
      </form>
      {check.busy ? <Loading what="Checking" /> : null}
      <ErrorBox error={check.error} />
      {check.result ? (
        <section class="stack" aria-live="polite" aria-label="Outcome">
          <p data-testid="check-result">
            Decision: <Decision value={Boolean(check.result.check)} />
          </p>
          {check.result.trace && check.result.trace.length ? (
            <>
              <h2>Trace</h2>
              <pre class="json" tabIndex={0}>
                {check.result.trace.join('\n')}
              </pre>
            </>
          ) : trace ? (
            <p class="notice">The server returned no trace.</p>
          ) : null}
          {check.result.context && Object.keys(check.result.context).length ? <Json value={check.result.context} label="Context" /> : null}
        </section>
      ) : null}
    </div>
  );
}
