// The link syntax and the identity a link's token carries.
import { describe, expect, it } from 'vitest';
import { base64UrlEncode } from '../../lib/base64url';
import { parseSignInLink, signInLinkIdentity } from './sign-in-link';

describe('parseSignInLink', () => {
  it.each([
    ['HALVANE://Auth/?token=abc', 'abc'],
    ['halvane://auth?token=abc', 'abc'],
    ['halvane://auth/?token=abc', 'abc'],
    ['halvane://auth?token=a%2Bb', 'a+b'],
    ['halvane://auth?token=a+b', 'a+b'],
    ['halvane://auth?token=x.eyJ9.y%3D', 'x.eyJ9.y='],
    ['halvane://auth?token=a=b', 'a=b'],
    ['halvane://auth?token=%E0%A4', null],
    ['halvane://auth?token=%zz', null],
    ['halvane://auth?token=abc&x=1', null],
    ['halvane://auth?token=abc&token=def', null],
    ['halvane://auth?Token=abc', null],
    ['halvane://auth?token=', null],
    ['halvane://auth?token', null],
    ['halvane://auth?', null],
    ['halvane://auth', null],
    ['halvane://auth?token=abc#f', null],
    ['halvane://auth?token=abc#', null],
    ['halvane://auth/x?token=abc', null],
    ['halvane://auth//?token=abc', null],
    ['halvane://other?token=abc', null],
    ['halvane://authx?token=abc', null],
    ['halvane://user@auth?token=abc', null],
    ['https://auth?token=abc', null],
    [' halvane://auth?token=abc', null],
  ])('%j gives %j', (url, token) => {
    expect(parseSignInLink(url)).toBe(token);
  });
});

describe('signInLinkIdentity', () => {
  const part = (text: string) => base64UrlEncode(new TextEncoder().encode(text));
  const token = (payload: string) => `h.${payload}.s`;

  it.each([
    ['an address', token(part('{"identity":"ada@example.test"}')), 'ada@example.test'],
    ['an address beyond ASCII', token(part('{"identity":"zoë@example.test"}')), 'zoë@example.test'],
    ['no further parts', `h.${part('{"identity":"ada@example.test"}')}`, 'ada@example.test'],
    ['fill characters', token(`${part('{"identity":"a@b.test"}')}=`), null],
    ['the standard alphabet', token(part('{"identity":"a@b.test"}').replace(/^./, '+')), null],
    // 24 bytes are 32 characters; one more would be six bits a lenient decoder drops.
    ['a length of remainder 1', token(`${part('{"identity":"ab@b.test"}')}A`), null],
    ['bytes that are not UTF-8', token(base64UrlEncode(new Uint8Array([0x7b, 0x22, 0xff, 0x22, 0x7d]))), null],
    ['a payload that is not JSON', token(part('identity')), null],
    ['JSON that is not an object', token(part('["ada@example.test"]')), null],
    ['an identity that is not a text', token(part('{"identity":42}')), null],
    ['an empty identity', token(part('{"identity":""}')), null],
    ['no identity', token(part('{"sub":"x"}')), null],
    ['no second part', 'opaque-token', null],
  ])('%s: %j', (_what, text, identity) => {
    expect(signInLinkIdentity(text)).toBe(identity);
  });
});
