-- v11 -> v12: Drop device ID from identity keys
CREATE TABLE new_talvex_identity_keys (
	account_id       TEXT  NOT NULL,
	their_service_id TEXT  NOT NULL,
	key              bytea NOT NULL,
	trust_level      TEXT  NOT NULL,

	PRIMARY KEY (account_id, their_service_id),
	FOREIGN KEY (account_id) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE
);
INSERT INTO new_talvex_identity_keys (account_id, their_service_id, key, trust_level)
SELECT account_id, their_service_id, key, trust_level
FROM talvex_identity_keys
WHERE their_device_id = 1;
DROP TABLE talvex_identity_keys;
ALTER TABLE new_talvex_identity_keys RENAME TO talvex_identity_keys;
