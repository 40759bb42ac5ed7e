// The Backup view.
function renderBackup() {}
function backupBadge() {}
