const ID_BYTES = 16;

/** 32 lower-case hexadecimal digits from 16 bytes of the platform's secure generator. */
export function randomHexId(): string {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(ID_BYTES));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}
