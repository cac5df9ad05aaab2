-- v27 -> v28 (compatible with v13+): Store the auth credential salt
ALTER TABLE talvex_device ADD COLUMN auth_credential_salt bytea;
