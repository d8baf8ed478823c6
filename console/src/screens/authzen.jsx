// AuthZEN: the evaluation and the three searches, each with its request and response side by side.
import { useState } from 'preact/hooks';
import { parseJSON } from '../api.js';
import { ErrorBox, Field, Json, Loading, Tabs, useAction } from '../ui.jsx';

const CALLS = [
  {
    id: 'evaluation',
    label: 'Evaluation',
    path: '/access/v1/evaluation',
    example: {
      subject: { type: 'user', id: 'alice' },
      action: { name: 'can_read' },
      resource: { type: 'document', id: 'plan' },
    },
  },
  {
    id: 'subject',
    label: 'Subject search',
    path: '/access/v1/search/subject',
    example: { subject: { type: 'user' }, action: { name: 'can_read' }, resource: { type: 'document', id: 'plan' } },
  },
  {
    id: 'resource',
    label: 'Resource search',
    path: '/access/v1/search/resource',
    example: { subject: { type: 'user', id: 'alice' }, action: { name: 'can_read' }, resource: { type: 'document' } },
  },
  {
    id: 'action',
    label: 'Action search',
    path: '/access/v1/search/action',
    example: { subject: { type: 'user', id: 'alice' }, resource: { type: 'document', id: 'plan' } },
  },
];

export function AuthzenScreen({ client }) {
  const [tab, setTab] = useState('evaluation');
  const [texts, setTexts] = useState(Object.fromEntries(CALLS.map((c) => [c.id, JSON.stringify(c.example, null, 2)])));
  const call = CALLS.find((c) => c.id === tab);
  const send = useAction(async () => {
    const body = parseJSON(texts[tab], 'The request') ?? {};
    return { tab, response: await client.call('reader', 'POST', call.path, { body }) };
  });
  const result = send.result && send.result.tab === tab ? send.result.response : undefined;
  return (
    <div class="stack">
      <h1>AuthZEN</h1>
      <Tabs tabs={CALLS} value={tab} onChange={setTab} label="AuthZEN calls" />
      <div class="split" role="tabpanel" aria-labelledby={`tab-${tab}`}>
        <form
          class="stack"
          onSubmit={(e) => {
            e.preventDefault();
            send.run();
          }}
        >
          <h2>
            Request <code>POST {call.path}</code>
          </h2>
          <Field label="Request body (JSON)">
            <textarea class="code" name="request" rows={14} value={texts[tab]} onInput={(e) => setTexts({ ...texts, [tab]: e.currentTarget.value })} />
          </Field>
          <div class="row">
            <button class="primary" type="submit" disabled={send.busy}>
              Send
            </button>
          </div>
        </form>
        <section class="stack" aria-live="polite" aria-label="Response">
          <h2>Response</h2>
          {send.busy ? <Loading what="Waiting for the answer" /> : null}
          <ErrorBox error={send.error} />
          {result !== undefined ? (
            <>
              {tab === 'evaluation' && 'decision' in result ? (
                <p data-testid="authzen-decision">
                  Decision: <span class={`badge ${result.decision ? 'yes' : 'no'}`}>{String(result.decision)}</span>
                </p>
              ) : null}
              <Json value={result} label="Response body" />
            </>
          ) : null}
        </section>
      </div>
    </div>
  );
}
