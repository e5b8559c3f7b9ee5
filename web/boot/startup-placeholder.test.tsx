import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { StartupPlaceholder } from './startup-placeholder';

describe('StartupPlaceholder', () => {
  it('announces that the interface is starting', () => {
    render(<StartupPlaceholder />);
    expect(screen.getByText('Halvane is starting…').closest('main')?.getAttribute('aria-busy')).toBe('true');
  });
});
