-- v16 -> v17 (compatible with v13+): Store the account record
ALTER TABLE talvex_device ADD COLUMN account_record bytea;
