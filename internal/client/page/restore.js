// Restoring from backups.
