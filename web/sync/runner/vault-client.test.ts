import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiFetchWithTimeout } from '../api-fetch';
import { reasonOf } from '../../testing/unit/rejection-of';
import { WorkspaceError } from '../../engine/workspace-error';
import { VaultClient } from './vault-client';

const service = await vi.hoisted(async () => (await import('../../testing/unit/service-stub')).startServiceStub());
vi.mock('../../build-settings', async (original) => ({
  ...(await original<typeof import('../../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));

afterAll(() => service.close());
beforeEach(() => service.reset());

function clientOf(options: { timeoutMs?: number; signal?: AbortSignal } = {}) {
  const owner = service.addAccount({ email: 'ada@example.test' });
  const vault = service.addVault({ ownerId: owner.id, name: 'Plans' });
  const { token } = service.issueAccessToken(owner.id);
  const client = new VaultClient({
    vault,
    bearer: () => token,
    ...(options.signal ? { signal: options.signal } : {}),
    ...(options.timeoutMs ? { fetchWithin: () => apiFetchWithTimeout(options.timeoutMs) } : {}),
  });
  return { client, vault, token };
}

const POLICY = 'GET /api/vaults/:id/writer-policy';

describe('VaultClient', () => {
  it('asks with the bearer token of the moment, on our paths', async () => {
    const { client, vault, token } = clientOf();
    expect(await client.writerPolicy()).toMatchObject({ protocol: 4, cutoverId: 'flat-sync-2026-10-15' });
    await client.catchup(0);
    const [policy] = service.requestsTo(POLICY);
    const [catchup] = service.requestsTo('GET /api/vaults/:id/catchup');
    expect(policy!.headers.authorization).toBe(`Bearer ${token}`);
    expect(catchup!.query).toEqual({ after: '0', incarnation: vault.incarnation });
  });

  it.each<[string, Parameters<typeof service.fault>[1], string]>([
    ['401', { status: 401 }, 'unauthenticated'],
    ['403', { status: 403 }, 'forbidden'],
    ['404', { status: 404 }, 'vault_not_found'],
    ['410', { status: 410 }, 'transfer_expired'],
    ['426', { status: 426 }, 'upgrade_required'],
    ['503', { status: 503 }, 'server_error'],
    ['422', { status: 422 }, 'invalid_request'],
    ['a cut connection', { drop: 'before' }, 'offline'],
  ])('turns %s into "%s"', async (_case, fault, reason) => {
    const { client } = clientOf();
    service.fault(POLICY, fault);
    expect(await reasonOf(client.writerPolicy())).toBe(reason);
  });

  it('gives up past its deadline with "timeout", and on an abort with the abort\'s reason', async () => {
    service.fault(POLICY, { delayMs: 2_000 });
    expect(await reasonOf(clientOf({ timeoutMs: 50 }).client.writerPolicy())).toBe('timeout');
    service.reset();
    const controller = new AbortController();
    const { client } = clientOf({ signal: controller.signal });
    service.fault(POLICY, { delayMs: 2_000 });
    const asked = client.writerPolicy();
    await vi.waitFor(() => expect(service.requestsTo(POLICY)).toHaveLength(1));
    controller.abort(new WorkspaceError('account_changed'));
    expect(await reasonOf(asked)).toBe('account_changed');
  });
});
