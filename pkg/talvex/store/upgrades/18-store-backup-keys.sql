-- v17 -> v18 (compatible with v13+): Store the account entropy pool and backup keys
ALTER TABLE talvex_device ADD COLUMN account_entropy_pool TEXT;
ALTER TABLE talvex_device ADD COLUMN ephemeral_backup_key bytea;
ALTER TABLE talvex_device ADD COLUMN media_root_backup_key bytea;
