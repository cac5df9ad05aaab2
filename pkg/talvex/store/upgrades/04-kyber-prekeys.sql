-- v3 -> v4: Add Kyber pre-key table
CREATE TABLE talvex_kyber_pre_keys (
	aci_uuid       TEXT    NOT NULL,
	key_id         INTEGER NOT NULL,
	uuid_kind      TEXT    NOT NULL,
	key_pair       bytea   NOT NULL,
	is_last_resort BOOLEAN NOT NULL,

	PRIMARY KEY (aci_uuid, uuid_kind, key_id),
	FOREIGN KEY (aci_uuid) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE
);
