// The download links against the service stub's "/api/workspace-entry".
import { afterAll, beforeEach, describe, expect, it } from 'vitest';
import { startServiceStub } from '../../testing/unit/service-stub';
import { CONFIG_INVALID, CONFIG_UNREACHABLE, fetchWorkspaceEntryConfig } from './entry-config';

const service = await startServiceStub();
afterAll(() => service.close());
beforeEach(() => service.reset());

const fromStub = (path: string, init?: RequestInit) => fetch(service.origin + path, init);
const link = (label: string, url = 'https://downloads.example.test/app') => ({ label, url });
const downloads = { macos: [link('Mac')], windows: [link('Windows')], linux: [link('Linux', 'http://mirror.example.test/app.deb')] };

describe('fetchWorkspaceEntryConfig', () => {
  it('answers the links of the three systems and the mobile ones that have a label and a web address', async () => {
    service.setWorkspaceEntry({
      downloads,
      mobile_downloads: [
        link('iPhone'),
        link('', 'https://x.test/'),
        link('Bad', 'javascript:alert(1)'),
        { label: 7, url: 'https://x.test/' },
        link('Android'),
      ],
      notice: 'kept',
    });
    const config = await fetchWorkspaceEntryConfig(fromStub);
    expect(config.downloads).toEqual(downloads);
    expect(config.mobile_downloads).toEqual([link('iPhone'), link('Android')]);
    expect(config.notice).toBe('kept');
    expect(service.requestsTo('GET /api/workspace-entry')).toHaveLength(1);
  });

  it('answers an empty mobile list when the service gives none', async () => {
    service.setWorkspaceEntry({ downloads });
    expect((await fetchWorkspaceEntryConfig(fromStub)).mobile_downloads).toEqual([]);
  });

  it.each([
    ['a system missing', { downloads: { macos: downloads.macos, windows: downloads.windows } }],
    ['a javascript: link', { downloads: { ...downloads, windows: [link('Windows', 'javascript:alert(1)')] } }],
    ['a link without a label', { downloads: { ...downloads, linux: [{ url: 'https://x.test/' }] } }],
    ['a list that is not one', { downloads: { ...downloads, macos: link('Mac') } }],
    ['no downloads at all', { mobile_downloads: [] }],
    ['an answer that is not an object', ['downloads']],
  ])('refuses %s with "%s"', async (_case, answer) => {
    service.setWorkspaceEntry(answer);
    await expect(fetchWorkspaceEntryConfig(fromStub)).rejects.toThrow(CONFIG_INVALID);
  });

  it('fails with the retry sentence when the service answers a failure or cannot be reached', async () => {
    service.fault('GET /api/workspace-entry', { status: 503, times: 1 });
    await expect(fetchWorkspaceEntryConfig(fromStub)).rejects.toThrow(CONFIG_UNREACHABLE);
    service.fault('GET /api/workspace-entry', { drop: true, times: 1 });
    await expect(fetchWorkspaceEntryConfig(fromStub)).rejects.toThrow(CONFIG_UNREACHABLE);
  });
});
