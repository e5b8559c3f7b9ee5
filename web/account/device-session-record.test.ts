import { describe, expect, it, vi } from 'vitest';
import { DEVICE_SESSION_ORIGIN, hasRefreshToken, isDeviceSessionRefused, readDeviceSession } from './device-session-record';

// A deployment may write the origin with a trailing slash; the records never hold one.
vi.mock('../build-settings', async (original) => ({
  ...(await original<typeof import('../build-settings')>()),
  SERVICE_ORIGIN: 'https://service.example/',
}));

const base = { origin: 'https://s.example', accountId: 'a1', accessToken: 't1', renewedAt: 0 };

describe('readDeviceSession', () => {
  it.each([
    { name: 'nothing stored', text: null, record: false },
    { name: 'text that is not JSON', text: '{', record: false },
    { name: 'a JSON array', text: '[]', record: false },
    { name: 'no access token', text: JSON.stringify({ ...base, accessToken: undefined }), record: false },
    { name: 'renewedAt as text', text: JSON.stringify({ ...base, renewedAt: '0' }), record: false },
    { name: 'an account id that is a number', text: JSON.stringify({ ...base, accountId: 7 }), record: false },
    { name: 'the four fields', text: JSON.stringify(base), record: true },
    { name: 'reply fields beside them', text: JSON.stringify({ ...base, refreshToken: 'r', extra: { kept: true } }), record: true },
  ])('with $name: a record is $record', ({ text, record }) => {
    const read = readDeviceSession(text);
    expect(read !== null).toBe(record);
    if (record) expect(read).toEqual(JSON.parse(text!));
  });

  it('knows a refresh token only when it is non-empty text', () => {
    expect(hasRefreshToken(readDeviceSession(JSON.stringify({ ...base, refreshToken: 'r' })))).toBe(true);
    expect(hasRefreshToken(readDeviceSession(JSON.stringify({ ...base, refreshToken: '' })))).toBe(false);
    expect(hasRefreshToken(readDeviceSession(JSON.stringify({ ...base, refreshToken: 5 })))).toBe(false);
    expect(hasRefreshToken(null)).toBe(false);
  });
});

describe('isDeviceSessionRefused', () => {
  it.each([
    { name: 'its token for its origin', record: base, token: 't1', refused: false },
    { name: 'its token, marked refused', record: { ...base, refused: true }, token: 't1', refused: true },
    { name: 'its token for another origin', record: { ...base, origin: 'https://other.example' }, token: 't1', refused: true },
    { name: 'another token, marked refused', record: { ...base, refused: true }, token: 't2', refused: false },
    { name: 'no token', record: { ...base, refused: true }, token: null, refused: false },
    { name: 'no record', record: null, token: 't1', refused: false },
  ])('$name: $refused', ({ record, token, refused }) => {
    expect(isDeviceSessionRefused(record, 'https://s.example', token)).toBe(refused);
  });

  it('compares with the build service origin, without a trailing slash', () => {
    expect(DEVICE_SESSION_ORIGIN).toBe('https://service.example');
  });
});
