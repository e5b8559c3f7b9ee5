import { describe, expect, it } from 'vitest';
import { createRegistry } from './registry';

describe('createRegistry', () => {
  it('keeps registration order, counts a repeat twice and removes only its own registration', () => {
    const registry = createRegistry<string>();
    const removeFirst = registry.add('a');
    registry.add('b');
    const removeRepeat = registry.add('a');
    expect(registry.items()).toEqual(['a', 'b', 'a']);
    removeRepeat();
    removeRepeat();
    expect(registry.items()).toEqual(['a', 'b']);
    removeFirst();
    expect(registry.items()).toEqual(['b']);
  });
});
