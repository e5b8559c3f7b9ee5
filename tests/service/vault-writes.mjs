// The stub's side of delivery: `run` applies an operation request's commands
// to the vault's rows (row create, update, destroy; join add and remove),
// each change an event of the feed; one outcome per operation id (a repeat
// answers it again and applies nothing); receipts; rejection reports.
// Switches stand in for what the service may answer instead: a refusal code,
// a superseded or rejected outcome, another id for a created row, a bad
// field in the essential part. Transient errors and a lost answer are the
// server's faults ("POST /api/vaults/:id/run" with `status` or
// `drop: 'after'`).
import { changeVaultRow, feedOf, JOIN_IDENTITY, ownVault, WORKSPACE_TABLES } from './vaults.mjs';
import { loadWireDigest } from './wire-digest.mjs';

const PROTOCOL = 4;
const BOOKKEEPING = new Set(['client_mutated_at', 'expected_revision']);

const writes = new WeakMap();

/** The delivery state of a vault, made on first use. */
function writesOf(vault) {
  let state = writes.get(vault);
  if (!state) {
    state = { outcomes: new Map(), reports: [], answers: [], applied: 0, handlingMs: 0 };
    writes.set(vault, state);
  }
  return state;
}

const snakeCase = (name) => name.replace(/[A-Z]/g, (capital) => `_${capital.toLowerCase()}`);
const singularOf = (table) =>
  table === 'people'
    ? 'person'
    : table.endsWith('series')
      ? table
      : table.endsWith('ies')
        ? `${table.slice(0, -3)}y`
        : table.endsWith('s')
          ? table.slice(0, -1)
          : table;
const ROW_TABLES = WORKSPACE_TABLES.filter((table) => !JOIN_IDENTITY[table]);
const tableOf = (singular) => ROW_TABLES.find((table) => singularOf(table) === singular) ?? null;

function fieldsOf(input = {}) {
  const row = {};
  for (const [name, value] of Object.entries(input)) {
    const field = snakeCase(name);
    if (!BOOKKEEPING.has(field)) row[field] = value;
  }
  return row;
}

class Refusal extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

// The changes of one command, checked against the rows before any is made.
function changesOf(feed, command, mapping) {
  const { action, identity, input } = command;
  let match = /^create_(.+)$/.exec(action);
  if (match) {
    const table = tableOf(match[1]);
    if (!table || typeof input?.id !== 'string') throw new Refusal('unsupported_vault_action');
    const row = { ...fieldsOf(input), ...(mapping ? { id: mapping } : {}) };
    return [{ table, row, mapped: mapping ? { table, from: input.id, to: mapping } : null }];
  }
  match = /^(update|destroy)_(.+)$/.exec(action);
  if (match) {
    const table = tableOf(match[2]);
    if (!table || typeof identity !== 'string') throw new Refusal('unsupported_vault_action');
    const stored = feed.rows.get(`${table}/${identity}`);
    if (!stored) throw new Refusal('deleted');
    if (match[1] === 'destroy') return [{ table, key: identity, op: 'delete' }];
    return [{ table, row: { ...stored.row, ...fieldsOf(input), id: identity } }];
  }
  match = /^(add|remove)_(.+)_(?:to|from)_(.+)$/.exec(action);
  if (match) {
    const owner = `${match[3]}_id`;
    const table = Object.keys(JOIN_IDENTITY).find(
      (name) => JOIN_IDENTITY[name][0] === owner && Object.hasOwn(fieldsOf(input), JOIN_IDENTITY[name][1]),
    );
    if (!table || typeof identity !== 'string') throw new Refusal('unsupported_vault_action');
    const row = { ...fieldsOf(input), [owner]: identity };
    const key = JOIN_IDENTITY[table].map((field) => row[field]).join('/');
    return [match[1] === 'add' ? { table, row } : { table, key, op: 'delete' }];
  }
  throw new Refusal('unsupported_vault_action');
}

function commandsOf(request) {
  if (Array.isArray(request?.commands)) return request.commands;
  const { action, identity, input, fields } = request ?? {};
  return [{ action, identity, input, fields }];
}

/** The answer to one operation request; `digest` is the interface's own hash. */
export function runOperation(vault, who, request, digest) {
  const started = performance.now();
  const state = writesOf(vault);
  const feed = feedOf(vault);
  try {
    const operationId = request?.operation_id ?? request?.client_mutation_id;
    if (typeof operationId !== 'string') return { status: 400, body: { success: false, errors: [{ code: 'invalid_request' }] } };
    const known = state.outcomes.get(operationId);
    if (known) return { status: 200, body: { success: true, ...known } };
    if (request.vault?.incarnation !== vault.incarnation) return { status: 200, body: { success: false, errors: [{ code: 'wrong_incarnation' }] } };

    const spec = state.answers.shift() ?? {};
    if (spec.code) return { status: 200, body: { success: false, errors: [{ code: spec.code }] } };
    const essential = {
      protocol: PROTOCOL,
      outcome: 'applied',
      operationId,
      requestHash: digest(request),
      memberId: who.accountId,
      vaultId: vault.id,
      incarnation: vault.incarnation,
      cursor: feed.seq,
      reason: 'applied',
    };
    const effects = { casTransitions: [], mappings: [] };
    if (spec.outcome) {
      Object.assign(essential, { outcome: spec.outcome, reason: spec.reason ?? spec.outcome });
    } else {
      let changes;
      try {
        changes = commandsOf(request).flatMap((command, n) => changesOf(feed, command, n === 0 ? spec.mapTo : undefined));
      } catch (error) {
        if (!(error instanceof Refusal)) throw error;
        Object.assign(essential, { outcome: 'rejected', reason: error.code });
        changes = [];
      }
      for (const change of changes) {
        changeVaultRow(vault, change);
        if (change.mapped) effects.mappings.push(change.mapped);
      }
      if (changes.length > 0) state.applied += 1;
      essential.cursor = feed.seq;
    }
    const outcome = { essential, effects };
    state.outcomes.set(operationId, outcome);
    // What is kept stays whole; only the answer carries the bad field.
    return { status: 200, body: { success: true, essential: { ...essential, ...spec.essential }, effects } };
  } finally {
    state.handlingMs += performance.now() - started;
  }
}

let digest = null;

/** Loads the interface's request hash; the stub awaits it before it listens. */
export async function prepareVaultWrites() {
  digest = await loadWireDigest();
}

export const VAULT_WRITE_ROUTES = {
  'POST /api/vaults/:id/run': ownVault(({ model, bearer, body }, vault) => runOperation(vault, model.authenticate(bearer), body, digest)),
  'GET /api/vaults/:id/receipts/:operation': ownVault(({ params }, vault) => ({
    status: 200,
    body: { receipt: writesOf(vault).outcomes.get(params.operation) ?? null },
  })),
  'POST /api/vaults/:id/rejection-reports': ownVault(({ body }, vault) => {
    writesOf(vault).reports.push(body);
    return { status: 200, body: { accepted: true } };
  }),
};

/** The service handle's members for delivery (server.mjs spreads them in). */
export function vaultWriteControls(model) {
  const vault = (id) => {
    const found = model().state.vaults.get(id);
    if (!found) throw new Error(`no vault ${id}`);
    return found;
  };
  return {
    /**
     * How the next runs answer, one spec each: {code} a refusal; {outcome:
     * "superseded" | "rejected", reason} nothing applied; {mapTo} the created
     * row gets this id; {essential: {field: value}} the answer's essential
     * part carries that field instead.
     */
    answerVaultRuns: (id, ...specs) => {
      writesOf(vault(id)).answers.push(...specs);
    },
    /** The outcome kept for an operation id, or null. */
    vaultOutcome: (id, operationId) => writesOf(vault(id)).outcomes.get(operationId) ?? null,
    /** How many runs changed rows, and the time spent handling runs. */
    vaultRunStats: (id) => ({ applied: writesOf(vault(id)).applied, handlingMs: writesOf(vault(id)).handlingMs }),
    vaultReports: (id) => [...writesOf(vault(id)).reports],
  };
}
