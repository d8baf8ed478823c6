// The API documents: the directory's, the AuthZEN access API's and the authorizer's OpenAPI documents
// in the API viewer, which is loaded only on this screen.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ErrorBox, Loading, Tabs } from '../ui.jsx';

function documents(client) {
  const docs = [];
  if (client.bases.reader) {
    docs.push({ id: 'directory', label: 'Directory', url: `${client.bases.reader}/directory/openapi.json` });
    docs.push({ id: 'access', label: 'AuthZEN access', url: `${client.bases.reader}/access/openapi.json` });
  }
  if (client.bases.authorizer) docs.push({ id: 'authorizer', label: 'Authorizer', url: `${client.bases.authorizer}/authorizer/openapi.json` });
  return docs;
}

// One viewer for the page's life shows each document in turn, also when the screen is left and opened
// again: the viewer's schema list is shared by all its instances, so a second instance keeps showing
// the schemas of the first one's document.
let viewer = null;

function show(SwaggerUI, host, spec) {
  if (!viewer) {
    const node = document.createElement('div');
    host.replaceChildren(node);
    viewer = { node, ui: SwaggerUI({ domNode: node, spec, deepLinking: false, tryItOutEnabled: false, supportedSubmitMethods: [] }) };
    return;
  }
  host.replaceChildren(viewer.node);
  viewer.ui.specActions.updateSpec(JSON.stringify(spec));
}

export function ApisScreen({ client }) {
  const docs = documents(client);
  const [tab, setTab] = useState(docs[0]?.id);
  const [state, setState] = useState({ loading: true });
  const host = useRef(null);
  const doc = docs.find((d) => d.id === tab);

  useEffect(() => {
    if (!doc) return undefined;
    let live = true;
    setState({ loading: true });
    (async () => {
      const [{ default: SwaggerUI }] = await Promise.all([import('swagger-ui-dist/swagger-ui-es-bundle.js'), import('swagger-ui-dist/swagger-ui.css')]);
      const resp = await fetch(doc.url, { cache: 'no-store' });
      if (!resp.ok) throw new Error(`${doc.url} answered ${resp.status}`);
      const spec = await resp.json();
      if (!live) return;
      show(SwaggerUI, host.current, spec);
      setState({ loading: false });
    })().catch((error) => live && setState({ loading: false, error }));
    return () => (live = false);
  }, [tab]);

  return (
    <div class="stack">
      <h1>API documents</h1>
      {!docs.length ? <p class="notice">This server serves no API document.</p> : null}
      <Tabs tabs={docs} value={tab} onChange={setTab} label="API documents" />
      {doc ? (
        <p>
          <a href={doc.url}>{doc.url}</a>
        </p>
      ) : null}
      {state.loading ? <Loading what="Loading the API document" /> : null}
      <ErrorBox error={state.error} />
      <div class="swagger-host" ref={host} data-testid="api-doc" role="tabpanel" aria-labelledby={`tab-${tab}`} />
    </div>
  );
}
