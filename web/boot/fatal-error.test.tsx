import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { recordedStartupFailures } from '../settings';
import { FatalErrorScreen, TopLevelErrorBoundary } from './fatal-error';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function Thrower(): never {
  throw new Error('render broke');
}

describe('the top-level error boundary', () => {
  it('replaces the tree with the fatal error screen and records the render failure', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const before = recordedStartupFailures().length;
    render(
      <TopLevelErrorBoundary>
        <p>the app</p>
        <Thrower />
      </TopLevelErrorBoundary>,
    );
    expect(screen.getByRole('heading').textContent).toBe('Something went wrong');
    expect(screen.queryByText('the app')).toBeNull();
    expect(
      screen.getByText('The app hit an error it could not recover from. Your work is saved as you go, so reloading will not lose it.'),
    ).toBeTruthy();
    expect(
      recordedStartupFailures()
        .slice(before)
        .map(({ code, stage }) => [code, stage]),
    ).toEqual([['render-startup-failure', 'render']]);
  });

  it('reloads the page with its Reload button', () => {
    const onReload = vi.fn();
    render(<FatalErrorScreen onReload={onReload} />);
    fireEvent.click(screen.getByRole('button', { name: 'Reload' }));
    expect(onReload).toHaveBeenCalledTimes(1);
  });
});
