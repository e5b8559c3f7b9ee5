const TEMPLATE = 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx';

/** A new version-4 UUID from the platform's secure generator. */
export function randomUuid(): string {
  const crypto = globalThis.crypto;
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  // Outside a secure context randomUUID is missing but getRandomValues is
  // not: one random number per hexadecimal digit of the template.
  const random = crypto.getRandomValues(new Uint8Array(TEMPLATE.length));
  let index = 0;
  return TEMPLATE.replace(/[xy]/g, (slot) => {
    const nibble = (random[index++] ?? 0) & 0xf;
    return (slot === 'x' ? nibble : (nibble & 0x3) | 0x8).toString(16);
  });
}
