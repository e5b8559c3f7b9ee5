// Draws the application icon procedurally and writes the package icons, the
// interface's icons and the compiled-in 32 x 32 RGBA default window icon.
// Run by hand when the artwork changes; its outputs are committed.
import { deflateSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';

function pixel(x, y) {
  // Rounded square in deep teal with a light "H" made of two posts and a bar.
  const r = 0.2,
    inset = 0.04;
  const qx = Math.max(Math.abs(x - 0.5) - (0.5 - inset - r), 0);
  const qy = Math.max(Math.abs(y - 0.5) - (0.5 - inset - r), 0);
  if (Math.hypot(qx, qy) > r) return [0, 0, 0, 0];
  const t = y;
  const bg = [Math.round(18 + 20 * t), Math.round(102 - 30 * t), Math.round(110 - 20 * t), 255];
  const post = (x > 0.28 && x < 0.4) || (x > 0.6 && x < 0.72);
  const inH = (post && y > 0.24 && y < 0.76) || (x >= 0.28 && x <= 0.72 && y > 0.45 && y < 0.56);
  return inH ? [240, 246, 244, 255] : bg;
}

function render(size) {
  const out = Buffer.alloc(size * size * 4);
  const ss = 4;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      const acc = [0, 0, 0, 0];
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const p = pixel((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size);
          acc[0] += p[0] * p[3];
          acc[1] += p[1] * p[3];
          acc[2] += p[2] * p[3];
          acc[3] += p[3];
        }
      }
      const o = (py * size + px) * 4;
      const a = acc[3] / (ss * ss);
      out[o] = acc[3] ? Math.round(acc[0] / acc[3]) : 0;
      out[o + 1] = acc[3] ? Math.round(acc[1] / acc[3]) : 0;
      out[o + 2] = acc[3] ? Math.round(acc[2] / acc[3]) : 0;
      out[o + 3] = Math.round(a);
    }
  }
  return out;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
function png(size) {
  const rgba = render(size);
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
function ico(size) {
  const image = png(size);
  const header = Buffer.alloc(22);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(1, 4);
  header[6] = size >= 256 ? 0 : size;
  header[7] = size >= 256 ? 0 : size;
  header.writeUInt16LE(1, 10);
  header.writeUInt16LE(32, 12);
  header.writeUInt32LE(image.length, 14);
  header.writeUInt32LE(22, 18);
  return Buffer.concat([header, image]);
}
function icns(size) {
  const image = png(size);
  const entry = Buffer.alloc(8);
  entry.write('ic08', 0, 'ascii');
  entry.writeUInt32BE(image.length + 8, 4);
  const header = Buffer.alloc(8);
  header.write('icns', 0, 'ascii');
  header.writeUInt32BE(image.length + 16, 4);
  return Buffer.concat([header, entry, image]);
}

writeFileSync('icons/32x32.png', png(32));
writeFileSync('icons/128x128.png', png(128));
writeFileSync('icons/128x128@2x.png', png(256));
writeFileSync('icons/icon.ico', ico(256));
writeFileSync('icons/icon.icns', icns(256));
writeFileSync('web/public/favicon.png', png(32));
writeFileSync('web/public/apple-touch-icon.png', png(180));
writeFileSync('web/public/icon-192.png', png(192));
writeFileSync('web/public/icon-512.png', png(512));

const rgba = render(32);
const rows = [];
for (let i = 0; i < rgba.length; i += 32) rows.push('    ' + Array.from(rgba.subarray(i, i + 32)).join(', ') + ',');
writeFileSync(
  'src/config/default_icon.h',
  [
    '#pragma once',
    '// 32 x 32 RGBA window icon, drawn by scripts/make-icons.mjs.',
    '',
    'namespace halvane {',
    '',
    '// clang-format off',
    'inline constexpr unsigned char kDefaultIcon[32 * 32 * 4] = {',
    ...rows,
    '};',
    '// clang-format on',
    '',
    '}  // namespace halvane',
    '',
  ].join('\n'),
);
