// The stub's vaults as the sync runner reads them: per vault its rows, their
// revisions and a sequence of change events; the writer policy, the changes
// after a cursor (catchup) and paged snapshots (bootstrap). Switches stand in
// for what another client or the service may do: an edit or delete made
// elsewhere, a resync (catchup answers a whole snapshot), the page size, and
// a download cut short at a page.
import { randomUUID } from 'node:crypto';

const WRITER_POLICY = { protocol: 4, cutoverId: 'flat-sync-2026-10-15', writable: true };
const SNAPSHOT_PROTOCOL = 3;
const DEFAULT_PAGE_SIZE = 500;
// Every table a workspace holds; a snapshot lists each, empty or not.
export const WORKSPACE_TABLES = [
  'action_skips',
  'actions',
  'calendar_trips',
  'calendars',
  'categories',
  'countdowns',
  'event_series',
  'events',
  'experiments',
  'frozen_days',
  'global_index_points',
  'goals',
  'habit_misses',
  'habits',
  'kanban_columns',
  'log_entries',
  'people',
  'perspectives',
  'power_questions',
  'review_block_values',
  'review_entries',
  'review_section_states',
  'review_sections',
  'review_template_drafts',
  'review_template_versions',
  'review_templates',
  'reviews',
  'kest_blocks',
  'scratchpads',
  'series_overrides',
  'tags',
  'user_settings',
  'experiment_evidence',
  'habit_logs',
  'habit_pauses',
  'habit_value_points',
  'action_assignees',
  'action_tags',
  'category_kest_blocks',
  'experiment_categories',
  'experiment_goals',
  'goal_categories',
  'goal_kest_blocks',
];
export const JOIN_IDENTITY = {
  action_assignees: ['action_id', 'person_id'],
  action_tags: ['action_id', 'tag_id'],
  category_kest_blocks: ['category_id', 'kest_block_id'],
  experiment_categories: ['experiment_id', 'category_id'],
  experiment_goals: ['experiment_id', 'goal_id'],
  goal_categories: ['goal_id', 'category_id'],
  goal_kest_blocks: ['goal_id', 'kest_block_id'],
};

const feeds = new WeakMap();

/** The change feed of a vault, made on first use. */
export function feedOf(vault) {
  let feed = feeds.get(vault);
  if (!feed) {
    feed = {
      seq: 0,
      rows: new Map(),
      revisions: new Map(),
      events: [],
      snapshots: new Map(),
      resync: false,
      pageSize: DEFAULT_PAGE_SIZE,
      stopPagesAt: null,
    };
    feeds.set(vault, feed);
  }
  return feed;
}

export const rowKeyOf = (table, row) => (JOIN_IDENTITY[table] ?? ['id']).map((field) => row[field]).join('/');

/** Another client's edit (an upsert of the whole row) or delete: one event each, the revision raised. */
export function changeVaultRow(vault, { table, row, key, op = 'upsert' }) {
  const feed = feedOf(vault);
  const rowKey = key ?? rowKeyOf(table, row);
  const id = `${table}/${rowKey}`;
  feed.seq += 1;
  const revision = (feed.revisions.get(id)?.revision ?? 0) + 1;
  feed.revisions.set(id, { table, key: rowKey, revision, deleted: op === 'delete' });
  if (op === 'delete') feed.rows.delete(id);
  else feed.rows.set(id, { table, row });
  feed.events.push({ seq: feed.seq, table_name: table, op, key: rowKey, ...(op === 'upsert' ? { payload: row } : {}) });
  return feed.seq;
}

/** Many rows at once, each its own event (a large vault for tests and benchmarks). */
export function seedVaultRows(vault, table, rows) {
  for (const row of rows) changeVaultRow(vault, { table, row });
  return feedOf(vault).seq;
}

function snapshotOf(vault) {
  const feed = feedOf(vault);
  const data = Object.fromEntries(WORKSPACE_TABLES.map((table) => [table, []]));
  for (const { table, row } of feed.rows.values()) data[table].push(row);
  return {
    format: 'flat-v1',
    protocol: WRITER_POLICY.protocol,
    cutoverId: WRITER_POLICY.cutoverId,
    cursor: { id: vault.id, incarnation: vault.incarnation, seq: feed.seq },
    data,
    revisions: [...feed.revisions.values()],
  };
}

// Pages of a frozen snapshot: page 0 names every table, later pages only those they carry.
function pagesOf(snapshot, pageSize) {
  const items = [];
  for (const [table, rows] of Object.entries(snapshot.data)) for (const row of rows) items.push({ table, row });
  const count = Math.max(1, Math.ceil(Math.max(items.length, snapshot.revisions.length) / pageSize));
  const pages = [];
  for (let n = 0; n < count; n++) {
    const data = n === 0 ? Object.fromEntries(WORKSPACE_TABLES.map((table) => [table, []])) : {};
    for (const { table, row } of items.slice(n * pageSize, (n + 1) * pageSize)) (data[table] ??= []).push(row);
    pages.push({ data, revisions: snapshot.revisions.slice(n * pageSize, (n + 1) * pageSize) });
  }
  return pages;
}

const notFound = { status: 404, body: { error: 'vault_not_found' } };
const unauthenticated = { status: 401, body: { error: 'unauthenticated' } };

// A route of one of the signed-in account's own vaults.
export const ownVault = (handler) => (ctx) => {
  const who = ctx.model.authenticate(ctx.bearer);
  if (!who) return unauthenticated;
  const vault = ctx.model.state.vaults.get(ctx.params.id);
  if (!vault || vault.ownerId !== who.accountId) return notFound;
  return handler(ctx, vault, feedOf(vault));
};

export const VAULT_ROUTES = {
  // The entry screen's list of the account's own workspaces, each with its sequence.
  'GET /api/vaults': ({ model, bearer }) => {
    const who = model.authenticate(bearer);
    if (!who) return unauthenticated;
    const vaults = model.vaultsOf(who.accountId).map((vault) => ({ ...vault, sequence: feedOf(vault).seq }));
    return { status: 200, body: { vaults } };
  },
  'GET /api/vaults/:id/writer-policy': ownVault(() => ({ status: 200, body: WRITER_POLICY })),
  'GET /api/vaults/:id/catchup': ownVault(({ url }, vault, feed) => {
    const after = Number(url.searchParams.get('after'));
    if (url.searchParams.get('incarnation') !== vault.incarnation) return { status: 409, body: { error: 'wrong_incarnation' } };
    if (!Number.isSafeInteger(after) || after < 0) return { status: 400, body: { error: 'invalid_cursor' } };
    if (feed.resync) {
      feed.resync = false;
      return { status: 200, body: snapshotOf(vault) };
    }
    const events = feed.events.filter((event) => event.seq > after);
    const keys = new Set(events.map((event) => `${event.table_name}/${event.key}`));
    const revisions = [...feed.revisions.entries()].filter(([key]) => keys.has(key)).map(([, revision]) => revision);
    return { status: 200, body: { cursor: { id: vault.id, incarnation: vault.incarnation, seq: feed.seq }, events, revisions } };
  }),
  'POST /api/vaults/:id/bootstrap': ownVault((_ctx, vault, feed) => {
    const snapshot = snapshotOf(vault);
    const token = randomUUID();
    const pages = pagesOf(snapshot, feed.pageSize);
    feed.snapshots.set(token, { pages, cursor: snapshot.cursor });
    return { status: 200, body: { protocol: SNAPSHOT_PROTOCOL, kind: 'snapshot', token, pages: pages.length, cursor: snapshot.cursor } };
  }),
  'GET /api/vaults/:id/bootstrap/:token/:page': ownVault(({ params }, _vault, feed) => {
    const snapshot = feed.snapshots.get(params.token);
    if (!snapshot) return { status: 410, body: { error: 'transfer_expired' } };
    const page = Number(params.page);
    if (!Number.isSafeInteger(page) || page < 0 || page >= snapshot.pages.length) return { status: 404, body: { error: 'no_such_page' } };
    if (feed.stopPagesAt !== null && page >= feed.stopPagesAt) return { status: 503, body: { error: 'unavailable' } };
    return { status: 200, body: snapshot.pages[page] };
  }),
};

/** The service handle's members for vault feeds (server.mjs spreads them in). */
export function vaultControls(model) {
  const vault = (id) => {
    const found = model().state.vaults.get(id);
    if (!found) throw new Error(`no vault ${id}`);
    return found;
  };
  return {
    /** Another client edits (upserts the whole row of) or deletes a row: answers the new sequence. */
    editVaultRow: (id, table, row) => changeVaultRow(vault(id), { table, row }),
    deleteVaultRow: (id, table, key) => changeVaultRow(vault(id), { table, key, op: 'delete' }),
    seedVaultRows: (id, table, rows) => seedVaultRows(vault(id), table, rows),
    /** The vault's sequence, its rows by record key and its revisions. */
    vaultFeed: (id) => {
      const feed = feedOf(vault(id));
      return {
        seq: feed.seq,
        rows: Object.fromEntries([...feed.rows].map(([key, { row }]) => [key, row])),
        revisions: Object.fromEntries(feed.revisions),
      };
    },
    /** The next catchup answers a whole snapshot. */
    resyncVault: (id) => {
      feedOf(vault(id)).resync = true;
    },
    setVaultPageSize: (id, size) => {
      feedOf(vault(id)).pageSize = size;
    },
    /** Pages from this one on answer 503 until cleared with null. */
    stopVaultPagesAt: (id, page) => {
      feedOf(vault(id)).stopPagesAt = page;
    },
    /** The transfers started so far are forgotten: their pages answer 410. */
    forgetVaultTransfers: (id) => {
      feedOf(vault(id)).snapshots.clear();
    },
  };
}
