import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { UpdateBanner } from './update-banner';

afterEach(cleanup);

describe('UpdateBanner', () => {
  it('shows nothing while no update is available', () => {
    const { container } = render(<UpdateBanner available={false} onRelaunch={() => {}} />);
    expect(container.innerHTML).toBe('');
  });

  it('offers the relaunch with its defaults, turns into "Updating…" meanwhile, and comes back when it was held', async () => {
    let finish!: () => void;
    const onRelaunch = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    render(<UpdateBanner available onRelaunch={onRelaunch} />);
    expect(screen.getByRole('status').textContent).toContain('A new version is available.');
    fireEvent.click(screen.getByRole('button', { name: 'Relaunch to update' }));
    const updating = await screen.findByRole('button', { name: 'Updating…' });
    expect((updating as HTMLButtonElement).disabled).toBe(true);
    expect(onRelaunch).toHaveBeenCalledTimes(1);
    await act(async () => finish());
    expect(screen.getByRole('button', { name: 'Relaunch to update' })).toBeTruthy();
  });

  it('links out in place of relaunching, with its own message and label', () => {
    render(<UpdateBanner available message="Halvane 2.0.0 is ready." label="Download" href="https://example.test/get" />);
    expect(screen.getByRole('status').textContent).toContain('Halvane 2.0.0 is ready.');
    const link = screen.getByRole('link', { name: 'Download' });
    expect([link.getAttribute('href'), link.getAttribute('target')]).toEqual(['https://example.test/get', '_blank']);
  });

  it('is gone for good once dismissed', () => {
    const { container } = render(<UpdateBanner available onRelaunch={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(container.innerHTML).toBe('');
  });
});
