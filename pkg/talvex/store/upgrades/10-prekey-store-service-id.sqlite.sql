-- v9 -> v10: Scope pre-keys and sessions by account and own service ID
CREATE TABLE new_talvex_pre_keys (
	account_id TEXT    NOT NULL,
	service_id TEXT    NOT NULL,
	key_id     INTEGER NOT NULL,
	is_signed  BOOLEAN NOT NULL,
	key_pair   bytea   NOT NULL,

	PRIMARY KEY (account_id, service_id, is_signed, key_id),
	FOREIGN KEY (account_id) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE
);
INSERT INTO new_talvex_pre_keys (account_id, service_id, key_id, is_signed, key_pair)
SELECT pk.aci_uuid,
       CASE WHEN pk.uuid_kind = 'pni' THEN 'PNI:' || dev.pni_uuid ELSE pk.aci_uuid END,
       pk.key_id, pk.is_signed, pk.key_pair
FROM talvex_pre_keys pk
LEFT JOIN talvex_device dev ON dev.aci_uuid = pk.aci_uuid;
DROP TABLE talvex_pre_keys;
ALTER TABLE new_talvex_pre_keys RENAME TO talvex_pre_keys;

CREATE TABLE new_talvex_kyber_pre_keys (
	account_id     TEXT    NOT NULL,
	service_id     TEXT    NOT NULL,
	key_id         INTEGER NOT NULL,
	key_pair       bytea   NOT NULL,
	is_last_resort BOOLEAN NOT NULL,

	PRIMARY KEY (account_id, service_id, key_id),
	FOREIGN KEY (account_id) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE
);
INSERT INTO new_talvex_kyber_pre_keys (account_id, service_id, key_id, key_pair, is_last_resort)
SELECT pk.aci_uuid,
       CASE WHEN pk.uuid_kind = 'pni' THEN 'PNI:' || dev.pni_uuid ELSE pk.aci_uuid END,
       pk.key_id, pk.key_pair, pk.is_last_resort
FROM talvex_kyber_pre_keys pk
LEFT JOIN talvex_device dev ON dev.aci_uuid = pk.aci_uuid;
DROP TABLE talvex_kyber_pre_keys;
ALTER TABLE new_talvex_kyber_pre_keys RENAME TO talvex_kyber_pre_keys;

CREATE TABLE new_talvex_sessions (
	account_id       TEXT    NOT NULL,
	service_id       TEXT    NOT NULL,
	their_service_id TEXT    NOT NULL,
	their_device_id  INTEGER NOT NULL,
	record           bytea   NOT NULL,

	PRIMARY KEY (account_id, service_id, their_service_id, their_device_id),
	FOREIGN KEY (account_id) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE
);
INSERT INTO new_talvex_sessions (account_id, service_id, their_service_id, their_device_id, record)
SELECT our_aci_uuid, our_aci_uuid, their_service_id, their_device_id, record
FROM talvex_sessions;
DROP TABLE talvex_sessions;
ALTER TABLE new_talvex_sessions RENAME TO talvex_sessions;
