// Test builds only: the workspace catalog, the storage openers, the deletion
// of a workspace's local data and the setup drafts, for the end-to-end
// checks of their lifecycle (tests/e2e/workspace-lifecycle.test.mjs) and the
// opening benchmark.

export { catalogWorkspaceStorage, readWorkspaceCatalog, removeWorkspaceCopy, updateWorkspaceCatalog } from '../../sync';
export { deleteWorkspaceData, openExistingWorkspaceStorage, openWorkspaceStorage } from '../../store/lifecycle/workspace-storage';
export { draftCheckpointLockName } from '../../store/lifecycle/draft-checkpoint-lock';
export { openSetupDrafts, setupDraftsDatabaseName } from '../../store/lifecycle/setup-drafts';
export { flatStoreOf } from '../../store/projection/flat-engine-storage';
export { captureDatabaseName } from '../../engine/capture-storage';
