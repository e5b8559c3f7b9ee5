// base64url without "=" fill (RFC 4648 §5), the alphabet of code challenges
// and of the payloads in tokens.

/** The bytes as base64url text without fill characters. */
export function base64UrlEncode(bytes: Uint8Array): string {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}
