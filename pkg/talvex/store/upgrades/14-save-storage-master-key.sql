-- v13 -> v14 (compatible with v13+): Store the storage service master key
ALTER TABLE talvex_device ADD COLUMN master_key bytea;
