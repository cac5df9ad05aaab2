-- v26 -> v27 (compatible with v13+): Add device foreign keys to sender key info and groups
CREATE TABLE new_talvex_outbound_sender_key_info (
	account_id      TEXT  NOT NULL,
	group_id        TEXT  NOT NULL,
	distribution_id TEXT  NOT NULL,
	shared_with     jsonb NOT NULL,

	PRIMARY KEY (account_id, group_id),
	CONSTRAINT talvex_outbound_sender_key_info_device_fkey FOREIGN KEY (account_id) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE
);
INSERT INTO new_talvex_outbound_sender_key_info (account_id, group_id, distribution_id, shared_with)
SELECT account_id, group_id, distribution_id, shared_with
FROM talvex_outbound_sender_key_info
WHERE account_id IN (SELECT aci_uuid FROM talvex_device);
DROP TABLE talvex_outbound_sender_key_info;
ALTER TABLE new_talvex_outbound_sender_key_info RENAME TO talvex_outbound_sender_key_info;

CREATE TABLE new_talvex_groups (
	account_id       TEXT NOT NULL,
	group_identifier TEXT NOT NULL,
	master_key       TEXT NOT NULL,

	PRIMARY KEY (account_id, group_identifier),
	CONSTRAINT talvex_groups_device_fkey FOREIGN KEY (account_id) REFERENCES talvex_device (aci_uuid) ON DELETE CASCADE ON UPDATE CASCADE
);
INSERT INTO new_talvex_groups (account_id, group_identifier, master_key)
SELECT account_id, group_identifier, master_key
FROM talvex_groups
WHERE account_id IN (SELECT aci_uuid FROM talvex_device);
DROP TABLE talvex_groups;
ALTER TABLE new_talvex_groups RENAME TO talvex_groups;
