-- v11 -> v12: Drop device ID from identity keys
DELETE FROM talvex_identity_keys WHERE their_device_id <> 1;
ALTER TABLE talvex_identity_keys DROP CONSTRAINT talvex_identity_keys_pkey;
ALTER TABLE talvex_identity_keys DROP COLUMN their_device_id;
ALTER TABLE talvex_identity_keys ADD PRIMARY KEY (account_id, their_service_id);
