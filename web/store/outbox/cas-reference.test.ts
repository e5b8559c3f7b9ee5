import { describe, expect, it } from 'vitest';
import { casReferenceKey } from './cas-reference';

describe('casReferenceKey', () => {
  it.each([
    ['review_template_drafts', 'd1', 'revision_id', 'r1', 'cas:review_template_drafts%2Fd1:revision_id:r1'],
    ['review_templates', 't 1', 'head_revision', 'a:b/c', 'cas:review_templates%2Ft%201:head_revision:a%3Ab%2Fc'],
    ['review_block_values', 'ü', 'revision_id', '', 'cas:review_block_values%2F%C3%BC:revision_id:'],
  ])('keys %s/%s field %s before %j', (table, key, field, before, expected) => {
    expect(casReferenceKey(table, key, field, before)).toBe(expected);
  });

  it('keeps transitions apart whose parts differ only by where a ":" falls', () => {
    expect(casReferenceKey('t', 'a:b', 'f', 'c')).not.toBe(casReferenceKey('t', 'a', 'f', 'b:c'));
  });
});
