import { act, renderHook } from '@testing-library/react';
import { runInAction } from 'mobx';
import { describe, expect, it } from 'vitest';
import type { WorkspaceRow } from '../engine/record-key';
import { sessionOf, tablesWith } from '../testing/unit/workspace-session';
import { logoEdit, useWorkspaceLogo, workspaceLogoOf } from './workspace-logo';

describe('useWorkspaceLogo', () => {
  it.each<[string, WorkspaceRow[], string]>([
    ['no settings row', [], 'logo-5'],
    ['a row without the field', [{ id: 's' }], 'logo-5'],
    ['null', [{ id: 's', logo: null }], 'logo-5'],
    ['a number', [{ id: 's', logo: 8 }], 'logo-5'],
    ['another letter case', [{ id: 's', logo: 'LOGO-8' }], 'logo-5'],
    ['an id outside the eight', [{ id: 's', logo: 'logo-9' }], 'logo-5'],
    ['one of the eight', [{ id: 's', logo: 'logo-8' }], 'logo-8'],
    [
      'a deleted row before the live one',
      [
        { id: 'a', logo: 'logo-4', deleted_at: '2026-01-01T00:00:00Z' },
        { id: 'b', logo: 'logo-12' },
      ],
      'logo-12',
    ],
  ])('shows %s as %s', (_name, rows, logo) => {
    const root = tablesWith(...rows);
    expect(renderHook(() => useWorkspaceLogo(), { wrapper: sessionOf(root) }).result.current).toBe(logo);
    expect(workspaceLogoOf(root)).toBe(logo);
  });

  it('gives "logo-5" outside a workspace', () => {
    expect(renderHook(() => useWorkspaceLogo()).result.current).toBe('logo-5');
    expect(workspaceLogoOf(null)).toBe('logo-5');
  });

  it('follows the tables as the row changes, comes and goes', () => {
    const root = tablesWith();
    const { result } = renderHook(() => useWorkspaceLogo(), { wrapper: sessionOf(root) });
    const settings = root.table('user_settings');
    act(() => runInAction(() => settings.put('s', { id: 's', logo: 'logo-8' })));
    expect(result.current).toBe('logo-8');
    act(() => runInAction(() => settings.put('s', { id: 's', logo: 'logo-15' })));
    expect(result.current).toBe('logo-15');
    act(() => runInAction(() => settings.put('s', { id: 's', logo: 'Logo-15' })));
    expect(result.current).toBe('logo-5');
    act(() => runInAction(() => settings.put('s', { id: 's', logo: 'logo-4' })));
    act(() => runInAction(() => settings.remove('s')));
    expect(result.current).toBe('logo-5');
  });
});

describe('logoEdit', () => {
  it('makes a settings row when the workspace has none', () => {
    const edit = logoEdit(tablesWith(), 'logo-7');
    expect(edit.action).toBe('upsertUserSettings');
    const id = edit.args.id as string;
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    expect(edit.args.input).toEqual({ logo: 'logo-7' });
    expect(edit.byTable).toEqual({ user_settings: [{ type: 'upsert', key: `user_settings/${id}`, doc: { id, logo: 'logo-7' } }] });
  });

  it("changes the row's logo and keeps its other fields", () => {
    const edit = logoEdit(tablesWith({ id: 's', logo: 'LOGO-8', theme: 'dark' }), 'logo-8');
    expect(edit.action).toBe('updateUserSettings');
    expect(edit.args).toEqual({ id: 's', input: { logo: 'logo-8' } });
    expect(edit.byTable).toEqual({ user_settings: [{ type: 'upsert', key: 'user_settings/s', doc: { id: 's', logo: 'logo-8', theme: 'dark' } }] });
  });
});
