-- v9 -> v10: Scope pre-keys and sessions by account and own service ID
ALTER TABLE talvex_pre_keys RENAME COLUMN aci_uuid TO account_id;
ALTER TABLE talvex_pre_keys ADD COLUMN service_id TEXT;
UPDATE talvex_pre_keys SET service_id = account_id WHERE uuid_kind <> 'pni';
UPDATE talvex_pre_keys SET service_id = 'PNI:' || talvex_device.pni_uuid
	FROM talvex_device
	WHERE talvex_pre_keys.account_id = talvex_device.aci_uuid AND talvex_pre_keys.uuid_kind = 'pni';
ALTER TABLE talvex_pre_keys ALTER COLUMN service_id SET NOT NULL;
ALTER TABLE talvex_pre_keys DROP CONSTRAINT talvex_pre_keys_pkey;
ALTER TABLE talvex_pre_keys DROP COLUMN uuid_kind;
ALTER TABLE talvex_pre_keys ADD PRIMARY KEY (account_id, service_id, is_signed, key_id);

ALTER TABLE talvex_kyber_pre_keys RENAME COLUMN aci_uuid TO account_id;
ALTER TABLE talvex_kyber_pre_keys ADD COLUMN service_id TEXT;
UPDATE talvex_kyber_pre_keys SET service_id = account_id WHERE uuid_kind <> 'pni';
UPDATE talvex_kyber_pre_keys SET service_id = 'PNI:' || talvex_device.pni_uuid
	FROM talvex_device
	WHERE talvex_kyber_pre_keys.account_id = talvex_device.aci_uuid AND talvex_kyber_pre_keys.uuid_kind = 'pni';
ALTER TABLE talvex_kyber_pre_keys ALTER COLUMN service_id SET NOT NULL;
ALTER TABLE talvex_kyber_pre_keys DROP CONSTRAINT talvex_kyber_pre_keys_pkey;
ALTER TABLE talvex_kyber_pre_keys DROP COLUMN uuid_kind;
ALTER TABLE talvex_kyber_pre_keys ADD PRIMARY KEY (account_id, service_id, key_id);

ALTER TABLE talvex_sessions RENAME COLUMN our_aci_uuid TO account_id;
ALTER TABLE talvex_sessions ADD COLUMN service_id TEXT;
UPDATE talvex_sessions SET service_id = account_id;
ALTER TABLE talvex_sessions ALTER COLUMN service_id SET NOT NULL;
ALTER TABLE talvex_sessions DROP CONSTRAINT talvex_sessions_pkey;
ALTER TABLE talvex_sessions ADD PRIMARY KEY (account_id, service_id, their_service_id, their_device_id);
