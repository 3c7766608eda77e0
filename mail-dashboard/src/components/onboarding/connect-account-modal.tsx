import { Button, Modal, ModalBody, ModalContent, ModalFooter, ModalHeader } from '@heroui/react';
import { ConnectAccountForm } from './connect-account-form';

export interface ConnectAccountModalProps {
  isOpen: boolean;
  onClose: () => void;
  defaultEmail: string;
}

export function ConnectAccountModal({ isOpen, onClose, defaultEmail }: ConnectAccountModalProps) {
  return (
    <Modal
      isOpen={isOpen}
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
      placement="center"
      size="lg"
      scrollBehavior="inside"
    >
      <ModalContent>
        <ModalHeader>메일 계정 연결</ModalHeader>
        <ModalBody>
          <ConnectAccountForm defaultEmail={defaultEmail} />
        </ModalBody>
        <ModalFooter>
          <Button variant="light" onPress={onClose}>
            나중에 연결
          </Button>
        </ModalFooter>
      </ModalContent>
    </Modal>
  );
}
