import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { firstErrorMessage, RpcClient, UNREADABLE_REPLY, type RpcError } from './rpc-client';

const service = await vi.hoisted(async () => (await import('../testing/unit/service-stub')).startServiceStub());
vi.mock('../build-settings', async (original) => ({
  ...(await original<typeof import('../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));

afterAll(() => service.close());
beforeEach(() => service.reset());

const rpc = new RpcClient();

describe('RpcClient', () => {
  it('sends only the keys given, with the caller headers, and answers the reply as it came', async () => {
    const account = service.addAccount({ email: 'ada@example.test' });
    const { token } = service.issueAccessToken(account.id);

    const reply = await rpc.run({ action: 'list_my_devices', fields: ['id', 'label'] }, { headers: { Authorization: `Bearer ${token}` } });
    expect(reply).toEqual({ success: true, data: [] });
    const [request] = service.requestsTo('POST /api/rpc/run list_my_devices');
    expect(request?.text).toBe('{"action":"list_my_devices","fields":["id","label"]}');
    expect(request?.headers).toMatchObject({ 'content-type': 'application/json', authorization: `Bearer ${token}` });
  });

  it('answers a refusal of the service as its reply', async () => {
    const reply = await rpc.run({
      action: 'sign_in_with_password',
      input: { email: 'nobody@example.test', password: 'x' },
      fields: ['id'],
      metadataFields: ['token'],
    });
    expect(reply.success).toBe(false);
    expect(reply.errors?.[0]?.type).toBe('authentication_failed');
    expect(JSON.parse(service.requestsTo('POST /api/rpc/run sign_in_with_password')[0]!.text)).toEqual({
      action: 'sign_in_with_password',
      input: { email: 'nobody@example.test', password: 'x' },
      fields: ['id'],
      metadataFields: ['token'],
    });
  });

  it.each([
    { status: 429, statusText: 'Too Many Requests' },
    { status: 503, statusText: 'Service Unavailable' },
    { status: 401, statusText: 'Unauthorized' },
  ])('turns a $status into the network_error reply', async ({ status, statusText }) => {
    service.fault('POST /api/rpc/run register_device', { status, times: 1 });
    expect(await rpc.run({ action: 'register_device', input: {} })).toEqual({
      success: false,
      errors: [
        {
          type: 'network_error',
          message: `Network request failed: ${statusText}`,
          shortMessage: 'Network error',
          vars: { statusCode: status, statusText },
          fields: [],
          path: [],
          details: { statusCode: status },
        },
      ],
    });
  });

  it.each([
    ['text that is no JSON', 'garbage <html>'],
    ['a JSON array', '[1, 2]'],
    ['JSON null', 'null'],
  ])('answers %s as the unreadable-reply refusal, never the parser’s error', async (_case, text) => {
    service.route('POST /api/rpc/run', () => ({ status: 200, html: text }));
    const reply = await rpc.run({ action: 'list_my_devices' });
    expect(reply.success).toBe(false);
    expect(reply.errors?.[0]).toMatchObject({
      type: UNREADABLE_REPLY,
      message: 'The Halvane service sent a reply this app could not read. Nothing was changed; try again later.',
    });
  });

  it('passes on the exception of a request that got no answer', async () => {
    service.fault('POST /api/rpc/run', { drop: true });
    await expect(rpc.run({ action: 'list_my_devices' })).rejects.toThrow();
  });
});

describe('firstErrorMessage', () => {
  const error = (message: string | undefined, vars?: Record<string, unknown>): RpcError[] => [{ message, vars }];
  it.each([
    { name: 'no errors', errors: undefined, expected: 'Fallback.' },
    { name: 'an empty list', errors: [], expected: 'Fallback.' },
    { name: 'no message', errors: error(undefined), expected: 'Fallback.' },
    { name: 'an empty message', errors: error(''), expected: 'Fallback.' },
    { name: 'a plain message', errors: error('Device not found.'), expected: 'Device not found.' },
    {
      name: 'placeholders with values',
      errors: error('At most %{max} of %{what}.', { max: 80, what: 'characters' }),
      expected: 'At most 80 of characters.',
    },
    { name: 'a placeholder without a value', errors: error('At most %{max} of %{what}.', { max: 80 }), expected: 'Fallback.' },
    { name: 'a placeholder whose value is null', errors: error('At most %{max}.', { max: null }), expected: 'Fallback.' },
    { name: 'braces without a percent sign', errors: error('Keep {max} as it is.'), expected: 'Keep {max} as it is.' },
  ])('with $name', ({ errors, expected }) => {
    expect(firstErrorMessage(errors, 'Fallback.')).toBe(expected);
  });

  it('reads the service own refusal text', async () => {
    const account = service.addAccount({ email: 'ada@example.test' });
    const { token } = service.issueAccessToken(account.id);
    const reply = await rpc.run(
      { action: 'rename_device', identity: 'no-such-device', input: { label: 'x' } },
      { headers: { Authorization: `Bearer ${token}` } },
    );
    expect(firstErrorMessage(reply.errors, 'Could not rename this device.')).toBe('That device was not found.');
  });
});
