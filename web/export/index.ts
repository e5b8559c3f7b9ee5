// The export subsystem as the rest of the interface reaches it: the local and
// server exports, the save of an export file as a verified recovery copy, the
// recent copy and its notice, the schema descriptor, and the settings
// section that exports the user's data.

export { buildLocalExport, type RowSource } from './local-export';
export { fetchServerExport } from './server-export';
export { EXPORT_NOT_PREPARED, EXPORT_SERVER_UNREACHABLE, EXPORT_SESSION_EXPIRED, exportFileName, type ExportResult } from './export-result';
export { EXPORT_SAVE_FAILED, saveExportBlob } from './save-export';
export { clearRecentCopy, currentRecentCopy, subscribeRecentCopy, type RecentCopy } from './recent-copy';
export { fnv1aHex, schema_descriptor, type SchemaDescriptor } from './schema-descriptor';
export { ExportNotice } from './export-notice';
export { ExportSection } from './export-section';
