// Incremental SHA-256 (FIPS 180-4). It lives here rather than behind
// crypto.subtle because subtle digests are one-shot and asynchronous: the
// streamed recovery copy and the canonical hash feed pieces as they are
// produced and need the digest synchronously, with memory bounded by one block.

const BLOCK_BYTES = 64;
const LENGTH_OFFSET = 56;

const INITIAL_STATE = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];

const ROUND_CONSTANTS = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
  0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
  0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
  0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

// The message schedule is scratch space of one compression; sharing it keeps a
// hasher's own state to the block and the eight words.
const schedule = new Uint32Array(64);

function compress(state: Uint32Array, bytes: Uint8Array, offset: number): void {
  const w = schedule;
  for (let t = 0; t < 16; t++) {
    const i = offset + t * 4;
    w[t] = ((bytes[i]! << 24) | (bytes[i + 1]! << 16) | (bytes[i + 2]! << 8) | bytes[i + 3]!) >>> 0;
  }
  for (let t = 16; t < 64; t++) {
    const x = w[t - 15]!;
    const y = w[t - 2]!;
    const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
    const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
    w[t] = (w[t - 16]! + s0 + w[t - 7]! + s1) >>> 0;
  }

  let a = state[0]!;
  let b = state[1]!;
  let c = state[2]!;
  let d = state[3]!;
  let e = state[4]!;
  let f = state[5]!;
  let g = state[6]!;
  let h = state[7]!;
  for (let t = 0; t < 64; t++) {
    const sum1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
    const choose = (e & f) ^ (~e & g);
    const t1 = (h + sum1 + choose + ROUND_CONSTANTS[t]! + w[t]!) | 0;
    const sum0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
    const majority = (a & b) ^ (a & c) ^ (b & c);
    const t2 = (sum0 + majority) | 0;
    h = g;
    g = f;
    f = e;
    e = (d + t1) | 0;
    d = c;
    c = b;
    b = a;
    a = (t1 + t2) | 0;
  }
  state[0] = state[0]! + a;
  state[1] = state[1]! + b;
  state[2] = state[2]! + c;
  state[3] = state[3]! + d;
  state[4] = state[4]! + e;
  state[5] = state[5]! + f;
  state[6] = state[6]! + g;
  state[7] = state[7]! + h;
}

export class Sha256Hasher {
  private readonly state = Uint32Array.from(INITIAL_STATE);
  private readonly block = new Uint8Array(BLOCK_BYTES);
  private blockFill = 0;
  private finalized = false;
  private fed = 0;

  /** The number of bytes fed so far. */
  get size(): number {
    return this.fed;
  }

  update(bytes: Uint8Array): this {
    if (this.finalized) throw new Error('digest already finalized');
    const fed = this.fed + bytes.length;
    // Checked before anything is taken, so a refused update leaves the hasher as it was.
    if (!Number.isSafeInteger(fed)) throw new RangeError('digest size overflow');
    this.fed = fed;

    let offset = 0;
    if (this.blockFill > 0) {
      const take = Math.min(BLOCK_BYTES - this.blockFill, bytes.length);
      this.block.set(bytes.subarray(0, take), this.blockFill);
      this.blockFill += take;
      offset = take;
      if (this.blockFill < BLOCK_BYTES) return this;
      compress(this.state, this.block, 0);
      this.blockFill = 0;
    }
    // Whole blocks are compressed straight from the caller's bytes.
    for (; offset + BLOCK_BYTES <= bytes.length; offset += BLOCK_BYTES) {
      compress(this.state, bytes, offset);
    }
    if (offset < bytes.length) {
      this.block.set(bytes.subarray(offset), 0);
      this.blockFill = bytes.length - offset;
    }
    return this;
  }

  /** Ends the hasher; the digest as 64 lower-case hexadecimal digits. */
  digestHex(): string {
    if (this.finalized) throw new Error('digest already finalized');
    this.finalized = true;

    const block = this.block;
    block[this.blockFill++] = 0x80;
    if (this.blockFill > LENGTH_OFFSET) {
      block.fill(0, this.blockFill);
      compress(this.state, block, 0);
      this.blockFill = 0;
    }
    block.fill(0, this.blockFill, LENGTH_OFFSET);
    // The bit length needs 56 bits; split it so no product leaves the safe range.
    const high = Math.floor(this.fed / 2 ** 29);
    const low = ((this.fed % 2 ** 29) * 8) >>> 0;
    writeWord(block, LENGTH_OFFSET, high);
    writeWord(block, LENGTH_OFFSET + 4, low);
    compress(this.state, block, 0);

    let hex = '';
    for (const word of this.state) hex += word.toString(16).padStart(8, '0');
    return hex;
  }
}

function writeWord(bytes: Uint8Array, offset: number, word: number): void {
  bytes[offset] = word >>> 24;
  bytes[offset + 1] = word >>> 16;
  bytes[offset + 2] = word >>> 8;
  bytes[offset + 3] = word;
}
