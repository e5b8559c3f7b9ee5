import { describe, expect, it, vi } from 'vitest';
import { WorkspaceError } from '../engine/workspace-error';
import { FlatWorkspaceStore, type InitializeOptions } from './flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../testing/fakes/memory-workspace-database';
import {
  acquireNetworkLease,
  assertFence,
  cancelBootstrap,
  fenceNetwork,
  type FenceToken,
  LEASE_MS,
  releaseNetworkLease,
  renewNetworkLease,
  requestSnapshotRepair,
  setCutover,
  setIntent,
  SYNC_CUTOVER_ID,
  WRITER_PROTOCOL,
} from './network-lease';
import { putWrite } from './backend/workspace-backend';
import type { WorkspaceMeta } from './workspace-meta';
import { reasonOf } from '../testing/unit/rejection-of';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const T0 = 1_750_000_000_000;

async function syncing(options: InitializeOptions = { binding: BINDING, intent: 'on', initialized: true }) {
  const database = new MemoryWorkspaceDatabase();
  const open = () => new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database));
  const store = open();
  await store.initialize(options);
  const counter = async () => (await store.database.read([])).counter;
  return { store, open, counter };
}

describe('network lease constants', () => {
  it('are the ones the service and the runner agree on', () => {
    expect(LEASE_MS).toBe(15_000);
    expect(SYNC_CUTOVER_ID).toBe('flat-sync-2026-10-15');
    expect(WRITER_PROTOCOL).toBe(4);
  });
});

describe('acquireNetworkLease', () => {
  it('takes a free lease for 15,000 ms under the current generation', async () => {
    const { store } = await syncing();
    const generation = (await store.readMetadata()).generation;
    const token = await acquireNetworkLease(store, 'runner-a', T0);
    expect(token).toEqual({ owner: 'runner-a', token: expect.any(String), generation, now: T0 });
    expect((await store.readMetadata()).lease).toEqual({ owner: 'runner-a', token: token!.token, until: T0 + LEASE_MS });
  });

  it('defaults to the current time', async () => {
    const { store } = await syncing();
    vi.useFakeTimers({ now: T0 });
    try {
      const token = await acquireNetworkLease(store, 'runner-a');
      expect(token!.now).toBe(T0);
      expect((await store.readMetadata()).lease!.until).toBe(T0 + LEASE_MS);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<[string, InitializeOptions]>([
    ['sync is off', { binding: BINDING, intent: 'off' }],
    ['there is no vault', { intent: 'on' }],
  ])('answers null and writes nothing when %s', async (_case, options) => {
    const { store, counter } = await syncing(options);
    const before = await counter();
    expect(await acquireNetworkLease(store, 'runner-a', T0)).toBeNull();
    expect(await counter()).toBe(before);
  });

  it('lets the same owner keep its token, live or run out, and moves the end', async () => {
    const { store } = await syncing();
    const first = await acquireNetworkLease(store, 'runner-a', T0, 1_000);
    const live = await acquireNetworkLease(store, 'runner-a', T0 + 500, 1_000);
    expect(live!.token).toBe(first!.token);
    expect((await store.readMetadata()).lease!.until).toBe(T0 + 1_500);
    const expired = await acquireNetworkLease(store, 'runner-a', T0 + 60_000);
    expect(expired!.token).toBe(first!.token);
    expect((await store.readMetadata()).lease!.until).toBe(T0 + 60_000 + LEASE_MS);
  });

  it('refuses another owner until exactly the end, then takes over with a new token', async () => {
    const { store, counter } = await syncing();
    const first = await acquireNetworkLease(store, 'runner-a', T0);
    const before = await counter();
    expect(await acquireNetworkLease(store, 'runner-b', T0 + LEASE_MS - 1)).toBeNull();
    expect(await counter()).toBe(before);
    const taken = await acquireNetworkLease(store, 'runner-b', T0 + LEASE_MS);
    expect(taken).toMatchObject({ owner: 'runner-b', now: T0 + LEASE_MS });
    expect(taken!.token).not.toBe(first!.token);
    expect((await store.readMetadata()).lease).toEqual({ owner: 'runner-b', token: taken!.token, until: T0 + 2 * LEASE_MS });
  });

  it("takes another owner's live lease over at once when the caller says nobody will renew it", async () => {
    const { store } = await syncing();
    const first = await acquireNetworkLease(store, 'ended-run', T0);
    const asked: unknown[] = [];
    const abandoned = (lease: unknown) => (asked.push(lease), true);
    const taken = await acquireNetworkLease(store, 'runner-b', T0 + 1, LEASE_MS, abandoned);
    expect(asked).toEqual([{ owner: 'ended-run', token: first!.token, until: T0 + LEASE_MS }]);
    expect(taken).toMatchObject({ owner: 'runner-b', now: T0 + 1 });
    expect(taken!.token).not.toBe(first!.token);
    expect(await acquireNetworkLease(store, 'runner-c', T0 + 2, LEASE_MS, () => false)).toBeNull();
  });

  it('gives the lease to exactly one of two runners acquiring at once', async () => {
    const { store, open } = await syncing();
    const tokens = await Promise.all([acquireNetworkLease(store, 'runner-a', T0), acquireNetworkLease(open(), 'runner-b', T0)]);
    expect(tokens.filter((token) => token !== null)).toHaveLength(1);
    const winner = tokens.find((token) => token !== null)!;
    expect((await store.readMetadata()).lease!.owner).toBe(winner.owner);
  });
});

describe('renewNetworkLease', () => {
  it('moves the end and answers the token with the new time', async () => {
    const { store } = await syncing();
    const token = await acquireNetworkLease(store, 'runner-a', T0);
    const renewed = await renewNetworkLease(store, token!, T0 + 5_000);
    expect(renewed).toEqual({ ...token, now: T0 + 5_000 });
    expect((await store.readMetadata()).lease).toEqual({ owner: 'runner-a', token: token!.token, until: T0 + 5_000 + LEASE_MS });
  });

  it('renews a lease that ran out while nobody else took it', async () => {
    const { store } = await syncing();
    const token = await acquireNetworkLease(store, 'runner-a', T0);
    const renewed = await renewNetworkLease(store, token!, T0 + 10 * LEASE_MS, 2_000);
    expect((await store.readMetadata()).lease!.until).toBe(T0 + 10 * LEASE_MS + 2_000);
    // The renewed token carries the new time, so renewing it again checks against that.
    await renewNetworkLease(store, renewed, T0 + 10 * LEASE_MS + 1_000);
  });

  it.each<[string, (store: FlatWorkspaceStore, token: FenceToken) => Promise<unknown>]>([
    ['another runner took the lease over', (store) => acquireNetworkLease(store, 'runner-b', T0 + LEASE_MS)],
    ['network work was fenced', (store) => fenceNetwork(store)],
    ['sync was switched off', (store) => setIntent(store, 'off')],
    ['sync was switched on again', (store) => setIntent(store, 'on')],
    ['a repair was asked for', (store) => requestSnapshotRepair(store)],
    ['the lease was released', (store, token) => releaseNetworkLease(store, token)],
  ])('refuses with "stale_worker" after %s, writing nothing', async (_case, interfere) => {
    const { store, counter } = await syncing();
    const token = await acquireNetworkLease(store, 'runner-a', T0);
    await interfere(store, token!);
    const before = await counter();
    expect(await reasonOf(renewNetworkLease(store, token!, T0 + 2 * LEASE_MS))).toBe('stale_worker');
    expect(await counter()).toBe(before);
  });
});

describe('assertFence', () => {
  const lease = { owner: 'runner-a', token: 'tok', until: T0 + LEASE_MS };
  const meta = { generation: 'gen', intent: 'on', lease } as WorkspaceMeta;
  const token: FenceToken = { owner: 'runner-a', token: 'tok', generation: 'gen', now: T0 };

  it('lets a step without a token through, and one whose token holds the lease', () => {
    expect(() => assertFence({ ...meta, lease: null, intent: 'off' }, undefined)).not.toThrow();
    expect(() => assertFence({ ...meta, lease: null }, null)).not.toThrow();
    expect(() => assertFence(meta, token)).not.toThrow();
  });

  it.each<[string, Partial<WorkspaceMeta>, Partial<FenceToken>]>([
    ['there is no lease', { lease: null }, {}],
    ['another owner holds it', { lease: { ...lease, owner: 'runner-b' } }, {}],
    ['it has another token', { lease: { ...lease, token: 'other' } }, {}],
    ['it ends exactly at the token time', {}, { now: T0 + LEASE_MS }],
    ['it ended before the token time', {}, { now: T0 + LEASE_MS + 1 }],
    ['the generation moved', { generation: 'gen-2' }, {}],
    ['sync is off', { intent: 'off' }, {}],
  ])('refuses with "stale_worker" when %s', (_case, metaChange, tokenChange) => {
    expect(() => assertFence({ ...meta, ...metaChange }, { ...token, ...tokenChange })).toThrow(new WorkspaceError('stale_worker'));
  });

  it('refuses a fenced step that raced with a new generation, which then writes nothing', async () => {
    const { store, open } = await syncing();
    const token = await acquireNetworkLease(store, 'runner-a', T0);
    const step = (fence: FenceToken) =>
      store.change(['records'], (_read, current) => {
        assertFence(current, fence);
        return [putWrite('records', 'actions/a', { id: 'a' })];
      });
    await step(token!);
    await fenceNetwork(open());
    expect(await reasonOf(step(token!))).toBe('stale_worker');
    expect((await store.database.read(['records'])).buckets.records).toHaveLength(1);
  });
});

describe('releaseNetworkLease', () => {
  it('drops the lease of this token', async () => {
    const { store } = await syncing();
    const token = await acquireNetworkLease(store, 'runner-a', T0);
    await releaseNetworkLease(store, token!);
    expect((await store.readMetadata()).lease).toBeNull();
    expect(await acquireNetworkLease(store, 'runner-b', T0 + 1)).not.toBeNull();
  });

  it.each<[string, Partial<FenceToken>]>([
    ['the owner matches but the token differs', { token: 'other' }],
    ['the token matches but the owner differs', { owner: 'runner-b' }],
  ])('writes nothing when %s', async (_case, change) => {
    const { store, counter } = await syncing();
    const token = await acquireNetworkLease(store, 'runner-a', T0);
    const before = await counter();
    await releaseNetworkLease(store, { ...token!, ...change });
    expect(await counter()).toBe(before);
    expect((await store.readMetadata()).lease).not.toBeNull();
  });

  it('writes nothing without a lease', async () => {
    const { store, counter } = await syncing();
    const before = await counter();
    await releaseNetworkLease(store, { owner: 'runner-a', token: 't', generation: 'g', now: T0 });
    expect(await counter()).toBe(before);
  });
});

describe('meta operations that move the generation', () => {
  async function leased(options?: InitializeOptions) {
    const context = await syncing(options);
    await acquireNetworkLease(context.store, 'runner-a', T0);
    const listener = vi.fn();
    context.store.onLocalWrite(listener);
    const before = await context.store.readMetadata();
    const notified = async () => {
      await Promise.resolve();
      return listener.mock.calls.length;
    };
    return { ...context, before, notified };
  }

  it('setIntent switches sync with the given generation, drops the lease and notifies', async () => {
    const { store, notified } = await leased();
    await setIntent(store, 'off', 'gen-given');
    expect(await store.readMetadata()).toMatchObject({ intent: 'off', generation: 'gen-given', lease: null });
    expect(await notified()).toBe(1);
  });

  it('setIntent makes a new generation when none is given', async () => {
    const { store, before } = await leased();
    await setIntent(store, 'on');
    const after = await store.readMetadata();
    expect(after.generation).not.toBe(before.generation);
    expect(after.lease).toBeNull();
  });

  it('setIntent refuses to switch on without a vault, and notifies nobody', async () => {
    const { store, counter, notified } = await leased({ intent: 'off' });
    const before = await counter();
    expect(await reasonOf(setIntent(store, 'on'))).toBe('publication_required');
    expect(await counter()).toBe(before);
    expect(await notified()).toBe(0);
    await setIntent(store, 'off');
    expect((await store.readMetadata()).intent).toBe('off');
  });

  it('setCutover writes the cutover even when it is unchanged', async () => {
    const { store, counter } = await syncing();
    await setCutover(store, SYNC_CUTOVER_ID);
    const first = await counter();
    await setCutover(store, SYNC_CUTOVER_ID);
    expect(await counter()).toBe(first + 1);
    expect((await store.readMetadata()).cutoverId).toBe(SYNC_CUTOVER_ID);
  });

  it('fenceNetwork makes a new generation, drops the lease and notifies', async () => {
    const { store, before, notified } = await leased();
    await fenceNetwork(store);
    const after = await store.readMetadata();
    expect(after.generation).not.toBe(before.generation);
    expect(after).toMatchObject({ lease: null, intent: 'on' });
    expect(await notified()).toBe(1);
  });

  it('requestSnapshotRepair asks for a snapshot under a new generation', async () => {
    const { store, before, notified } = await leased();
    await requestSnapshotRepair(store);
    const after = await store.readMetadata();
    expect(after).toMatchObject({ repairRequested: true, lease: null });
    expect(after.generation).not.toBe(before.generation);
    expect(await notified()).toBe(1);
  });

  it('requestSnapshotRepair refuses a workspace without a vault', async () => {
    const { store } = await syncing({});
    expect(await reasonOf(requestSnapshotRepair(store))).toBe('not_remote_bound');
  });

  it('cancelBootstrap puts the earlier state back while the generation is the one given', async () => {
    const { store, notified } = await leased({ binding: BINDING, intent: 'off' });
    await setIntent(store, 'on', 'gen-start');
    await cancelBootstrap(store, 'gen-start', { intent: 'off' });
    const after = await store.readMetadata();
    expect(after).toMatchObject({ intent: 'off', repairRequested: false, lease: null });
    expect(after.generation).not.toBe('gen-start');
    await setIntent(store, 'on', 'gen-again');
    await requestSnapshotRepair(store);
    const repairing = await store.readMetadata();
    await cancelBootstrap(store, repairing.generation, { intent: 'on', repairRequested: true });
    expect(await store.readMetadata()).toMatchObject({ intent: 'on', repairRequested: true });
    expect(await notified()).toBe(5);
  });

  it('cancelBootstrap with a generation that has since changed writes nothing but still notifies', async () => {
    const { store, counter, notified } = await leased();
    await setIntent(store, 'on', 'gen-start');
    await fenceNetwork(store);
    const before = await counter();
    const calls = await notified();
    await cancelBootstrap(store, 'gen-start', { intent: 'off' });
    expect(await counter()).toBe(before);
    expect((await store.readMetadata()).intent).toBe('on');
    expect(await notified()).toBe(calls + 1);
  });
});
