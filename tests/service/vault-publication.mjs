// The stub's side of publication: "POST /api/vaults" makes a new vault of
// the account from a local workspace's frozen rows, each row at revision 1,
// and answers the publication's result. The answer is kept by operation id:
// a repeat of the same request (after a lost answer or a restart) answers the
// same result and never makes a second vault. Switches stand in for what the
// service may answer instead: a refusal code, a row stored in a normalised
// form (its `initialData` differs from what was sent), and CAS transitions in
// the effects. A refusal is kept by operation id as well. Transient errors and a lost answer are the server's faults
// ("POST /api/vaults" with `status` or `drop: 'after'`).
import { changeVaultRow, feedOf, WORKSPACE_TABLES } from './vaults.mjs';

const PROTOCOL = 4;
const CUTOVER_ID = 'flat-sync-2026-10-15';
const SNAPSHOT_KEYS = ['data', 'format', 'version', 'workspaceId'];
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

const states = new WeakMap();

/** The publication state of a model, made on first use. */
function stateOf(model) {
  let state = states.get(model);
  if (!state) {
    state = { results: new Map(), answers: [], made: 0 };
    states.set(model, state);
  }
  return state;
}

const refusal = (code, status = 422) => ({ status, body: { success: false, errors: [{ code }] } });
const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// What is wrong with the request, as the service's refusal code; null when it may be published.
function problemOf(body) {
  if (!isObject(body) || body.protocol !== PROTOCOL || body.cutoverId !== CUTOVER_ID) return 'invalid_publication';
  if (typeof body.operation_id !== 'string' || !UUID.test(body.operation_id)) return 'invalid_publication';
  if (typeof body.name !== 'string' || body.name.trim() === '') return 'invalid_name';
  const { snapshot } = body;
  if (!isObject(snapshot) || Object.keys(snapshot).sort().join(',') !== SNAPSHOT_KEYS.join(',')) return 'invalid_snapshot';
  if (snapshot.format !== 'halvane-snapshot' || snapshot.version !== 2 || typeof snapshot.workspaceId !== 'string') return 'invalid_snapshot';
  if (!isObject(snapshot.data)) return 'invalid_snapshot';
  for (const [table, rows] of Object.entries(snapshot.data)) {
    if (!WORKSPACE_TABLES.includes(table) || !Array.isArray(rows) || !rows.every(isObject)) return 'invalid_snapshot';
  }
  return null;
}

// The vault made of the snapshot's rows: one event and revision 1 per row.
function publish(model, who, body, spec) {
  const vault = model.addVault({ ownerId: who.accountId, name: body.name.trim() });
  const initialData = Object.fromEntries(WORKSPACE_TABLES.map((table) => [table, []]));
  for (const [table, rows] of Object.entries(body.snapshot.data)) {
    for (const sent of rows) {
      const normalised = spec.normalize?.find((change) => change.table === table && change.id === sent.id);
      const row = normalised ? { ...sent, ...normalised.fields } : { ...sent };
      changeVaultRow(vault, { table, row });
      initialData[table].push(row);
    }
  }
  const feed = feedOf(vault);
  const revisions = [...feed.revisions.values()].map((revision) => ({ ...revision }));
  return {
    id: vault.id,
    incarnation: vault.incarnation,
    cursor: feed.seq,
    name: vault.name,
    initialData,
    revisions,
    effects: { casTransitions: spec.casTransitions ?? [] },
  };
}

export const VAULT_PUBLICATION_ROUTES = {
  'POST /api/vaults': ({ model, bearer, body }) => {
    const who = model.authenticate(bearer);
    if (!who) return { status: 401, body: { error: 'unauthenticated' } };
    const state = stateOf(model);
    const operationId = isObject(body) ? body.operation_id : undefined;
    const known = typeof operationId === 'string' ? state.results.get(operationId) : undefined;
    if (known) {
      if (known.accountId !== who.accountId) return refusal('identity_collision', 409);
      if (known.refused) return refusal(known.refused);
      return { status: 200, body: { success: true, result: known.result } };
    }
    const problem = problemOf(body);
    if (problem !== null) return refusal(problem);
    const spec = state.answers.shift() ?? {};
    if (spec.code) {
      // A refusal is the operation's answer too: a resend is refused again.
      state.results.set(operationId, { accountId: who.accountId, refused: spec.code, request: body });
      return refusal(spec.code);
    }
    const result = publish(model, who, body, spec);
    state.made += 1;
    state.results.set(operationId, { accountId: who.accountId, result, request: body });
    return { status: 200, body: { success: true, result } };
  },
};

/** The service handle's members for publication (server.mjs spreads them in). */
export function vaultPublicationControls(model) {
  return {
    /**
     * How the next publications are answered, one spec each: {code} a
     * refusal; {normalize: [{table, id, fields}]} those rows are stored (and
     * answered in `initialData`) with the fields replaced; {casTransitions}
     * the effects carry them.
     */
    answerPublications: (...specs) => {
      stateOf(model()).answers.push(...specs);
    },
    /** The vault a publication's operation id made, with its request, or null. */
    publishedVault: (operationId) => {
      const known = stateOf(model()).results.get(operationId);
      return known?.result ? { vault: model().state.vaults.get(known.result.id) ?? null, result: known.result, request: known.request } : null;
    },
    /** How many vaults publications made. */
    publicationCount: () => stateOf(model()).made,
  };
}
